#pragma once

#include <string>

#include "test-support.h"

namespace kelvora::test {

// A stub ip that keeps each CAN link's state ("up"/"down") and data bit
// rate in files, as the kernel would: what a signal or a failure leaves
// behind shows there, not only which calls were made. The step that sets a
// rate can be made slow for one rate.
class CanLinkStub {
public:
    // Puts the stub first on `stubs`' PATH.
    explicit CanLinkStub(StubPath& stubs);

    // The link as the machine has it before the daemon touches it.
    void Set(const std::string& link, const std::string& state, const std::string& rate);
    std::string State(const std::string& link) const;
    std::string Rate(const std::string& link) const;
    // Setting `rate` takes `seconds` from now on.
    void SlowAt(const std::string& rate, const std::string& seconds = "1.5");
    // Every call so far, one line each, the words after "ip".
    std::string Calls() const;

private:
    std::string dir;
};

}  // namespace kelvora::test
