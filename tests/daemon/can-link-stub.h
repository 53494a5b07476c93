#pragma once

#include <string>

#include "test-support.h"

namespace kelvora::test {

// A stub ip that keeps each CAN link's state ("up"/"down") and data bit
// rate in files, as the kernel would: what a signal or a failure leaves
// behind shows there, not only which calls were made. Each step can be
// made slow.
class CanLinkStub {
public:
    // Puts the stub first on `stubs`' PATH.
    explicit CanLinkStub(StubPath& stubs);

    // The link as the machine has it before the daemon touches it.
    void Set(const std::string& link, const std::string& state, const std::string& rate);
    std::string State(const std::string& link) const;
    std::string Rate(const std::string& link) const;
    // The step `step` (a rate, "down" or "up") takes `seconds` from now on;
    // a slow down or up step changes the state first, then lingers.
    void SlowAt(const std::string& step, const std::string& seconds = "1.5");
    // Every call so far, one line each, the words after "ip".
    std::string Calls() const;

private:
    std::string dir;
};

}  // namespace kelvora::test
