/*
 * Trace kind "ethernet": starts take no parameters, only pcapng is recorded, and the saved
 * settings are the base ones.
 */
#include "trace-ethernet-interface.h"

#include <utility>

TraceEthernetInterface::TraceEthernetInterface(const std::string& name) : TraceInterface(name, "ethernet", "pcapng") {}

std::string TraceEthernetInterface::Start() {
    // With no text format, StartByFormat refuses every format but pcapng before it could call the
    // null text starter.
    return StartByFormat("", nullptr, [this] { return StartPcapng(); });
}

std::string TraceEthernetInterface::Handler(std::unordered_map<std::string, std::string> request) {
    // Every command other than a start goes to the base Handler.
    if (request["device_command"] == "start") return TraceEthernetInterface::Start();
    return TraceInterface::Handler(std::move(request));
}

std::shared_ptr<DataInterface> TraceEthernetInterface::Serialize() const { return TraceInterface::Serialize(); }

std::string TraceEthernetInterface::Deserialize(const std::string& description) {
    return TraceInterface::Deserialize(description);
}
