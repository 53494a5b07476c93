/*
 * Maps each serial port name to the text of a UDP relay port: the name's design port where it is
 * free, or else a number counted up from a fixed base.
 */
#include "relay-ports.h"

#include <set>

#include "client-words.h"

namespace {

constexpr int kFirstChosenPort = 33400;

std::string DesignPort(const std::string& name) {
    std::string port = "333";
    for (const char c : name)
        if (c >= '0' && c <= '9') port += c;
    return port;
}

}  // namespace

std::map<std::string, std::string> RelayPorts::Choose(const std::list<std::string>& names) {
    const std::set<std::string> ordered(names.begin(), names.end());
    std::map<std::string, std::string> ports;
    std::set<std::string> given;
    std::list<std::string> others;
    for (const auto& name : ordered) {
        const std::string design = DesignPort(name);
        // For example, ttyS0 and ttyUSB0 both design 3330: ttyS0 sorts first and keeps it, and
        // ttyUSB0 gets 33400.
        if (ClientWords::IsPort(design) && given.insert(design).second) {
            ports[name] = design;
        } else {
            others.push_back(name);
        }
    }
    int next = kFirstChosenPort;
    for (const auto& name : others) ports[name] = std::to_string(next++);
    return ports;
}
