#pragma once

#include <string>
#include <unordered_map>

#include "platform.h"
#include "trigger-interface.h"

namespace kelvora::test {

// A trigger device that answers with its key and the request it was given,
// and never watches anything.
class EchoTrigger : public TriggerInterface {
public:
    EchoTrigger(const std::string& name, Platform& platform) : TriggerInterface(name, platform) {}
    void CheckForTrigger() override {}
    std::string Handler(std::unordered_map<std::string, std::string> request) override;
};

}  // namespace kelvora::test
