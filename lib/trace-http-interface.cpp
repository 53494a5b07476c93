/*
 * Trace kind "http": a start may first move the device to a new peer address and port, each
 * applied only when the request carries it, and then records raw or as pcapng. Derived classes
 * keep the peer, which is saved and restored beside the base settings.
 */
#include "trace-http-interface.h"

#include <utility>

TraceHTTPInterface::TraceHTTPInterface(const std::string& name) : TraceInterface(name, "http", "raw") {}

std::string TraceHTTPInterface::Start() {
    return StartByFormat(
        "raw", [this] { return StartRaw(); }, [this] { return StartPcapng(); });
}

std::string TraceHTTPInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["device_command"];
    if (command == "start") {
        // A peer the device refuses starts nothing: the refusal is the reply.
        if (const std::string address = request["ip_address"]; !address.empty()) {
            // The address goes first, so an address already accepted is not undone when the port
            // is then refused.
            if (std::string reply = SetAddress(address); !ReplySucceeded(reply)) return reply;
        }
        if (const std::string port = request["port"]; !port.empty()) {
            if (std::string reply = SetPort(port); !ReplySucceeded(reply)) return reply;
        }
        return TraceHTTPInterface::Start();
    }
    if (command == "set_address") return SetAddress(request["value"]);
    if (command == "set_port") return SetPort(request["value"]);
    return TraceInterface::Handler(std::move(request));
}

std::shared_ptr<DataInterface> TraceHTTPInterface::Serialize() const {
    auto document = TraceInterface::Serialize();
    document->Set("ip_address", GetAddress());
    document->Set("port", GetPort());
    return document;
}

std::string TraceHTTPInterface::Deserialize(const std::string& description) {
    TraceInterface::Deserialize(description);
    auto parsed = DataInterface::GetInstance();
    parsed->Parse(description);
    // Both are applied even when empty and their replies are dropped: the answer is always OK.
    SetAddress(parsed->GetString("ip_address"));
    SetPort(parsed->GetString("port"));
    return OkReply();
}
