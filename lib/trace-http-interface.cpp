#include "trace-http-interface.h"

TraceHTTPInterface::TraceHTTPInterface(const std::string& name) : TraceInterface(name, "http", "raw") {}

std::string TraceHTTPInterface::Start() {
    return StartByFormat("raw", [this] { return StartRaw(); }, [this] { return StartPcapng(); });
}

std::string TraceHTTPInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["device_command"];
    if (command == "start") {
        if (const std::string address = request["ip_address"]; !address.empty()) SetAddress(address);
        if (const std::string port = request["port"]; !port.empty()) SetPort(port);
        return TraceHTTPInterface::Start();
    }
    if (command == "set_address") return SetAddress(request["value"]);
    if (command == "set_port") return SetPort(request["value"]);
    return TraceInterface::Handler(request);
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
    SetAddress(parsed->GetString("ip_address"));
    SetPort(parsed->GetString("port"));
    return OkReply();
}
