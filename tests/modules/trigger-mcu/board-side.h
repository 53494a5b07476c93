#pragma once

// The board's side of a pseudo-terminal, and what the port looks like from
// the appliance's side.

#include <termios.h>

#include <future>
#include <string>

#include "test-support.h"

namespace kelvora::test {

// On a thread of its own, waits for the enquiry and sends `answer` after
// it (nothing when empty). The result is what arrived: "\x05" or nothing.
std::future<std::string> AnswerEnquiry(Pty& pty, const std::string& answer);

// The slave's line settings, through a descriptor of the test's own.
termios SlaveSettings(const Pty& pty);
void SetSlaveSettings(const Pty& pty, const termios& settings);

// How many descriptors of this process are open on `path`.
int OpenDescriptors(const std::string& path);

// Closes the master as an unplugged board would, leaving /dev/null on its
// descriptor number so that the Pty's own close stays harmless.
void Unplug(Pty& pty);

}  // namespace kelvora::test
