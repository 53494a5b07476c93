#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

namespace kelvora::test {

// A trace device that answers with its key and the request it was given.
template <class Kind>
class EchoDevice : public Kind {
public:
    using Kind::Kind;
    std::string Handler(std::unordered_map<std::string, std::string> request) override {
        return nlohmann::json{{"receiver", this->GetInterfaceName()}, {"request", request}}.dump();
    }
};

}  // namespace kelvora::test
