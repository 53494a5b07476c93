/*
 * Answers one request given as an argument map. Dispatch tries the keys in a fixed order and hands
 * the first match to the project info, the platform, a trigger, the format table or a trace
 * device. Handler turns anything thrown into an error reply. Failures are logged through a
 * throttle, which by default allows at most one line a second, and whatever it held back is
 * reported at destruction.
 */
#include "api.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "data-interface.h"
#include "log-text.h"
#include "notice-throttle.h"
#include "project-info.h"
#include "trigger-lcd-interface.h"

// Each type's current format starts as the first word its list allows, so can starts as asc;
// SetFormat changes it only for these four types.
API::API(std::map<std::string, TraceInterface*>& traces, std::map<std::string, TriggerInterface*>& triggers,
         Platform& platform)
    : traces(traces),
      formats{{"can", {"asc", "pcapng"}},
              {"ethernet", {"pcapng"}},
              {"http", {"raw", "pcapng"}},
              {"serial", {"log", "pcapng"}}},
      typeFormats{{"can", "asc"}, {"ethernet", "pcapng"}, {"http", "raw"}, {"serial", "log"}},
      triggers(triggers),
      platform(platform),
      failures(std::make_unique<log_text::notice_throttle>()) {}

API::~API() {
    // Without this line, the failures the throttle held back since the last logged one would never
    // be counted.
    if (const unsigned long count = failures->take_left_out(); count != 0)
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "{} more failed requests left out", count);
}

std::string API::Handler(std::unordered_map<std::string, std::string>& request) {
    // A file-system failure (a read-only or missing trace volume) is the
    // answer to this one request, not an error of the server.
    try {
        return Dispatch(request);
    } catch (const std::system_error& error) {
        LogFailure(error.what());
        // A system_error whose code is 0 replies with 1, so the reply's code is never 0; an ENOENT
        // failure replies with its number, 2.
        return Reply(std::to_string(error.code().value() != 0 ? error.code().value() : 1), error.what());
    } catch (const std::exception& error) {
        LogFailure(error.what());
        return Reply("1", error.what());
    }
}

void API::LogFailure(const std::string& what) {
    // What failed often names a client's file or label.
    const auto admitted = failures->admit();
    if (!admitted) return;
    // With 3 held back, the line ends in " (3 more left out)"; with none, it gets no suffix.
    const std::string left_out = *admitted == 0 ? "" : " (" + std::to_string(*admitted) + " more left out)";
    SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Request failed: {}{}", log_text::printable(what), left_out);
}

// The keys are read with the inserting lookup: an absent key reads as the
// empty text, and the device handlers see it so.
std::string API::Dispatch(std::unordered_map<std::string, std::string>& request) {
    const std::string command = request["command"];
    if (command == "info") return ProjectInfo::GetInfo();
    if (command == "shutdown") return ProjectInfo::Shutdown();
    if (command == "reboot") return ProjectInfo::Reboot();

    // The first matching key decides: a request with command info and platform_command both set is
    // answered with the info.
    if (!request["platform_command"].empty()) return platform.Handler(request);

    if (request["trigger_command"] == "device_list") return TriggerDeviceList();

    if (request["trigger_device"] == "set_interface")
        return TriggerLCDInterface::SetInterface(request["trigger_device_command"]);

    if (!request["trigger_device_command"].empty()) {
        const auto trigger = triggers.find(request["trigger_device"]);
        if (trigger == triggers.end()) return DataInterface::WrongDevice();
        return trigger->second->Handler(request);
    }

    const std::string typeCommand = request["type_command"];
    if (typeCommand == "device_list") return TraceDeviceList(request["type"]);
    if (typeCommand == "format_list") return TraceFormatList(request["type"]);

    // Both format steps name the type in device_type: with type_format present the format is set,
    // otherwise device_type alone reads it back.
    if (!request["type_format"].empty()) return SetFormat(request["device_type"], request["type_format"]);

    if (!request["device_type"].empty()) return GetFormat(request["device_type"]);

    if (request["device_command"].empty()) return DataInterface::WrongCommand();

    const auto trace = traces.find(request["device_name"]);
    if (trace == traces.end()) return DataInterface::WrongDevice();
    return trace->second->Handler(request);
}

std::string API::SetFormat(const std::string& type, const std::string& format) {
    // Every device of the type is set, and the reply of the last one in name order stands; with
    // none, it stays the wrong-device reply. The table changes only for a type it already holds.
    std::string reply = DataInterface::WrongDevice();
    for (const auto& [name, device] : traces)
        if (device->GetType() == type) reply = device->SetExtension(format);
    // With no device of the type, the word is kept for the type as it came.
    if (reply.find("Wrong") == std::string::npos && typeFormats.count(type) != 0) typeFormats[type] = format;
    return reply;
}

std::string API::GetFormat(const std::string& type) const {
    const auto current = typeFormats.find(type);
    return current == typeFormats.end() ? std::string() : current->second;
}

std::string API::TriggerDeviceList() const {
    auto document = DataInterface::GetInstance();
    for (const auto& entry : triggers) document->AppendValue(entry.first);
    return document->Dump();
}

std::string API::TraceFormatList(const std::string& type) const {
    auto document = DataInterface::GetInstance();
    const auto known = formats.find(type);
    if (known != formats.end())
        for (const auto& format : known->second) document->AppendValue(format);
    return document->Dump();
}

// Names with two or more digits come after the others, so can10 follows can9.
std::string API::TraceDeviceList(const std::string& type) const {
    auto document = DataInterface::GetInstance();
    std::vector<std::string> later;
    for (const auto& [name, device] : traces) {
        if (device->GetType() != type) continue;
        // Digits are counted anywhere in the name: can1 and can9 go out first and can10 after
        // them, each group in the map's name order.
        const auto digits = std::count_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits >= 2)
            later.push_back(name);
        else
            document->AppendValue(name);
    }
    for (const auto& name : later) document->AppendValue(name);
    return document->Dump();
}
