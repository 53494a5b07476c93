/*
 * Answers every request with JSON naming this trigger's interface and echoing the request it
 * received.
 */
#include "echo-trigger.h"

#include <nlohmann/json.hpp>

namespace kelvora::test {

std::string EchoTrigger::Handler(std::unordered_map<std::string, std::string> request) {
    return nlohmann::json{{"receiver", GetInterfaceName()}, {"request", request}}.dump();
}

}  // namespace kelvora::test
