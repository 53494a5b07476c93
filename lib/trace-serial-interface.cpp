/*
 * Serial trace behaviour shared by every serial kind. A start picks text "log" or pcapng through
 * StartByFormat. The request handler adds an optional "speed" to a start and a "set_speed"
 * command, and passes anything else to the base handler. The speed is saved and restored with the
 * device's document.
 */
#include "trace-serial-interface.h"

#include <utility>

TraceSerialInterface::TraceSerialInterface(const std::string& name) : TraceInterface(name, "serial", "log") {}

std::string TraceSerialInterface::Start() {
    return StartByFormat(
        "log", [this] { return StartLog(); }, [this] { return StartPcapng(); });
}

std::string TraceSerialInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["device_command"];
    if (command == "start") {
        // A recording's line is not changed under it: the start answers
        // that the device is already started and nothing else happens.
        if (IsTracing()) return Start();
        // An empty or missing speed keeps the current one; otherwise it is set before the start,
        // and the start runs whatever SetSpeed answers.
        if (const std::string speed = request["speed"]; !speed.empty()) SetSpeed(speed);
        return TraceSerialInterface::Start();
    }
    if (command == "set_speed") return SetSpeed(request["value"]);
    return TraceInterface::Handler(std::move(request));
}

std::shared_ptr<DataInterface> TraceSerialInterface::Serialize() const {
    auto document = TraceInterface::Serialize();
    document->Set("speed", GetSpeed());
    return document;
}

std::string TraceSerialInterface::Deserialize(const std::string& description) {
    // The base takes its own fields from the same text; the text is then parsed again for the
    // speed alone, and the reply is OK whatever either step answered.
    TraceInterface::Deserialize(description);
    auto parsed = DataInterface::GetInstance();
    parsed->Parse(description);
    SetSpeed(parsed->GetString("speed"));
    return OkReply();
}
