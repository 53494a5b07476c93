#include "platform.h"

#include <ctime>
#include <filesystem>

#include "data-interface.h"
#include "destinations.h"
#include "filesystem.h"
#include "utility.h"

Platform::Platform(std::map<std::string, TraceInterface*>& trace_map) : traces(trace_map) {}

bool Platform::IsTracing() const {
    for (const auto& [name, device] : traces) {
        if (device->IsTracing()) return true;
    }
    return false;
}

std::string Platform::IsActive() const { return IsTracing() ? Reply("1", "ACTIVE") : Reply("0", "NOT_ACTIVE"); }

std::string Platform::Start() {
    // A trigger and a request may start the appliance at the same moment:
    // one of them starts the devices, the other finds them tracing.
    std::lock_guard<std::mutex> control(controlMutex);
    if (IsTracing()) return Reply("1", "Platform is already started !");
    const std::string folder = Filesystem::GetDateFolder();
    const std::string log = folder + "trigger_" + utility::time::LocalTime(std::time(nullptr), "%Y%m%d%H%M%S") + ".txt";
    // The day's folder may not exist yet (text captures name their file
    // later, on their writer thread), nor on a fresh appliance the trace
    // root; without them every trigger line is lost.
    std::error_code ec;
    std::filesystem::create_directories(TRACE_DESTINATION + folder, ec);
    // The new log is in place before the first device traces: a trigger that
    // sees the appliance recording writes its line into this log, not into
    // the closed one of the last stop.
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        if (triggerFile.is_open()) triggerFile.close();
        // Appending: a second start within the same second keeps the first lines.
        triggerFile = std::ofstream(TRACE_DESTINATION + log, std::ios::out | std::ios::app);
    }
    for (const auto& [name, device] : traces) {
        if (device->IsEnabled()) device->Start();
    }
    return OkReply();
}

std::string Platform::Stop() {
    std::lock_guard<std::mutex> control(controlMutex);
    if (!IsTracing()) return Reply("1", "Platform is already stopped !");
    for (const auto& [name, device] : traces) device->Stop();
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        if (triggerFile.is_open()) triggerFile.close();
    }
    return OkReply();
}

bool Platform::WriteTrigger(const std::string& source) {
    const std::string when = utility::time::LocalTime(std::time(nullptr), "%d.%m.%Y %H:%M:%S");
    // The source is a client-given name: a line break in it would forge
    // further trigger lines.
    std::string name = source;
    for (char& c : name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::lock_guard<std::mutex> lock(triggerMutex);
    triggerFile << when << " - TRIGGER from " << name << "\n";
    triggerFile.flush();
    return triggerFile.good();
}

std::string Platform::Handler(std::unordered_map<std::string, std::string>& request) {
    const std::string command = request["platform_command"];
    if (command == "start") return Start();
    if (command == "stop") return Stop();
    if (command == "save") return Save(request["platform_command_detail"]);
    if (command == "load") return Load(request["platform_command_detail"]);
    if (command == "get") return Get(request["platform_command_detail"]);
    if (command == "remove") return Remove(request["platform_command_detail"]);
    if (command == "prepare_download") return PrepareDownload(request["platform_command_detail"]);
    if (command == "list") return List();
    if (command == "is_active") return IsActive();
    return DataInterface::WrongCommand();
}
