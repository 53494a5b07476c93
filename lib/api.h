#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "export.h"
#include "platform.h"
#include "trace-interface.h"
#include "trigger-interface.h"

namespace log_text {
class notice_throttle;
}

// Turns one request's argument map into an operation of the appliance.
class KELVORA_API API {
public:
    API(std::map<std::string, TraceInterface*>& traces, std::map<std::string, TriggerInterface*>& triggers,
        Platform& platform);
    ~API();
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    std::string Handler(std::unordered_map<std::string, std::string>& request);
    std::string TriggerDeviceList() const;
    std::string TraceFormatList(const std::string& type) const;
    std::string TraceDeviceList(const std::string& type) const;

private:
    // The steps of Handler, which turns what they throw into a reply.
    std::string Dispatch(std::unordered_map<std::string, std::string>& request);
    // One line for a request that failed: escaped, and at most one a second.
    void LogFailure(const std::string& what);
    // Set-format and get-format steps of Handler.
    std::string SetFormat(const std::string& type, const std::string& format);
    std::string GetFormat(const std::string& type) const;

    std::map<std::string, TraceInterface*>& traces;
    std::map<std::string, std::list<std::string>> formats;
    std::map<std::string, std::string> typeFormats;
    std::map<std::string, TriggerInterface*>& triggers;
    Platform& platform;
    // Clients can make requests fail at will.
    std::unique_ptr<log_text::notice_throttle> failures;
};
