/*
 * Trace kind "can": a bus line recorded as asc text or as pcapng, with a line speed kept by
 * derived classes through SetSpeed and GetSpeed and saved with the other device settings.
 */
#include "trace-can-interface.h"

#include <utility>

TraceCANInterface::TraceCANInterface(const std::string& name) : TraceInterface(name, "can", "asc") {}

std::string TraceCANInterface::Start() {
    return StartByFormat(
        "asc", [this] { return StartAsc(); }, [this] { return StartPcapng(); });
}

std::string TraceCANInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["device_command"];
    if (command == "start") {
        // A recording's line is not changed under it: the start answers
        // that the device is already started and nothing else happens.
        if (IsTracing()) return Start();
        // A non-empty speed is applied before the start, and its reply is not part of the answer;
        // with no speed the current one stays.
        if (const std::string speed = request["speed"]; !speed.empty()) SetSpeed(speed);
        return TraceCANInterface::Start();
    }
    if (command == "set_speed") return SetSpeed(request["value"]);
    return TraceInterface::Handler(std::move(request));
}

std::shared_ptr<DataInterface> TraceCANInterface::Serialize() const {
    auto document = TraceInterface::Serialize();
    document->Set("speed", GetSpeed());
    return document;
}

std::string TraceCANInterface::Deserialize(const std::string& description) {
    TraceInterface::Deserialize(description);
    auto parsed = DataInterface::GetInstance();
    parsed->Parse(description);
    // An absent speed reaches SetSpeed as an empty string; whatever it replies, Deserialize
    // answers OK.
    SetSpeed(parsed->GetString("speed"));
    return OkReply();
}
