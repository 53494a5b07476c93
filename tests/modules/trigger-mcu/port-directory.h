#pragma once

#include <string>

#include "test-support.h"

namespace kelvora::test {

// Stands in for the USB serial port directory: one entry per listed
// pseudo-terminal, named like the terminal below its device prefix.
class PortDirectory {
public:
    // Ends in "/".
    std::string path() const { return dir.path() + "/"; }
    // The folder of the listed terminals, "/dev/pts/" on Linux.
    const std::string& dev_prefix() const { return prefix; }
    // Lists `pty`; returns its entry name, as a board's device is named.
    std::string List(const Pty& pty);

private:
    TempDir dir;
    std::string prefix;
};

}  // namespace kelvora::test
