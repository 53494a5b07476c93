#include "platform.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include "daemon-folder.h"
#include "data-interface.h"
#include "destinations.h"
#include "filesystem.h"
#include "log-text.h"
#include "utility.h"

namespace {

constexpr char kStartEnded[] = "Platform start ended: the daemon is stopping";

}  // namespace

Platform::Platform(std::map<std::string, TraceInterface*>& trace_map) : traces(trace_map) {}

Platform::~Platform() { JoinTriggerStart(); }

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
    // A stopping daemon would leave an empty trigger log behind.
    if (halted.IsSet()) return Reply("1", kStartEnded);
    // The new log is in place before the first device traces: a trigger that
    // sees the appliance recording writes its line into this log, not into
    // the closed one of the last stop.
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        if (triggerFile.is_open()) triggerFile.close();
        OpenTriggerLog();
        WriteWaitingLines();
    }
    // Who pressed start must learn which devices do not record.
    std::string not_started;
    for (const auto& [name, device] : traces) {
        // Each start takes its time: a daemon told to stop must not wait
        // for the rest. What did start is stopped as the daemon ends.
        if (halted.IsSet()) break;
        if (!device->IsEnabled()) continue;
        // The refusal of a device with nothing to record is no failure.
        const bool set_up = device->IsSetUp();
        std::string failure;
        // A device that cannot record (a read-only volume) must not keep the
        // ones after it from recording.
        try {
            failure = StartFailure(device->Start());
            if (!set_up) failure.clear();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // A start that the stop cut short is no failure of the device.
        if (halted.IsSet()) break;
        // Started meanwhile by its own request: it records all the same.
        if (failure.empty() || device->IsTracing()) continue;
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Platform start of {} failed: {}", name,
                            log_text::printable(failure));
        not_started += (not_started.empty() ? "Not started: " : ", ") + name + " (" + failure + ")";
    }
    // The stop ends what did start: no "OK" may say the appliance records.
    if (halted.IsSet()) return Reply("1", std::string(kStartEnded) + (not_started.empty() ? "" : ". " + not_started));
    return not_started.empty() ? OkReply() : Reply("1", not_started);
}

std::string Platform::StartFailure(const std::string& reply) {
    if (ReplySucceeded(reply)) return "";
    auto document = DataInterface::GetInstance();
    document->Parse(reply);
    const std::string status = document->GetString("status");
    return status.empty() ? "return " + document->GetString("return") : status;
}

std::string Platform::Stop(PcapngCapture::KillAt kill_at) {
    // A start that a trigger began would otherwise start devices after this
    // stop, or still be at work when the devices go.
    JoinTriggerStart();
    std::lock_guard<std::mutex> control(controlMutex);
    if (!IsTracing()) return Reply("1", "Platform is already stopped !");
    // Every feeder first: what they sent is then on its way, and one wait
    // for the file captures to write it serves them all.
    ForEachDevice([&](const std::string&, TraceInterface* device) { endFeeder(*device, kill_at); });
    const auto reached = std::chrono::steady_clock::now();
    ForEachDevice([&](const std::string&, TraceInterface* device) { device->StopCapturedBy(reached, kill_at); });
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        if (triggerFile.is_open()) triggerFile.close();
        triggerPath.clear();
    }
    return OkReply();
}

void Platform::ForEachDevice(const std::function<void(const std::string&, TraceInterface*)>& act) {
    // One device that fails must not keep the others from their turn, nor
    // leave this (a daemon's destructor) by an exception.
    const auto guarded = [&act](const std::string& name, TraceInterface* device) {
        try {
            act(name, device);
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Platform stop of {} failed: {}", name,
                                log_text::printable(error.what()));
        } catch (...) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Platform stop of {} failed", name);
        }
    };
    std::vector<std::future<void>> acts;
    for (const auto& [name, device] : traces) {
        try {
            acts.push_back(
                std::async(std::launch::async, [&guarded, &name = name, device = device] { guarded(name, device); }));
        } catch (const std::exception&) {
            guarded(name, device);  // no thread to be had: this one, in turn
        }
    }
    for (auto& done : acts) done.wait();
}

std::string Platform::OpenTriggerLog() {
    const std::string folder = Filesystem::GetDateFolder();
    triggerPath =
        TRACE_DESTINATION + folder + "trigger_" + utility::time::LocalTime(std::time(nullptr), "%Y%m%d%H%M%S") + ".txt";
    // The day's folder may not exist yet (text captures name their file
    // later, on their writer thread), nor, on a fresh volume or one that
    // turned writable since the start, the trace root and the daemon's
    // folder; without them every trigger line is lost.
    const std::error_code made = DaemonFolder::MakeToWriteIn(TRACE_DESTINATION + folder);
    errno = 0;
    // Appending: a second start within the same second keeps the first lines.
    triggerFile = std::ofstream(triggerPath, std::ios::out | std::ios::app);
    if (triggerFile.is_open()) return "";
    // What refused the folder first: the open meets only its absence.
    const int code = made ? made.value() : errno != 0 ? errno : EIO;
    return triggerPath + ": " + std::generic_category().message(code);
}

bool Platform::WriteTrigger(const std::string& source) { return WriteTrigger(source, std::time(nullptr)).empty(); }

std::string Platform::WriteTrigger(const std::string& source, std::time_t when) {
    std::lock_guard<std::mutex> lock(triggerMutex);
    return WriteTriggerLocked(source, when);
}

std::string Platform::WriteTriggerLocked(const std::string& source, std::time_t when) {
    const std::string stamp = utility::time::LocalTime(when, "%d.%m.%Y %H:%M:%S");
    // The source is a client-given name: a line break in it would forge
    // further trigger lines, other control characters garble the log.
    std::string name = source;
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (!triggerFile.is_open()) {
        // Devices started one by one leave no log open, and a log that could
        // not be opened may open now: a trigger while recording needs one.
        if (!IsTracing() && triggerPath.empty()) return "no trigger log is open";
        if (const std::string failure = OpenTriggerLog(); !failure.empty()) return failure;
    } else if (!triggerFile.good()) {
        // An earlier line failed (a full volume): the same log, appended.
        triggerFile.close();
        errno = 0;
        triggerFile = std::ofstream(triggerPath, std::ios::out | std::ios::app);
        if (!triggerFile.is_open())
            return triggerPath + ": " + std::generic_category().message(errno != 0 ? errno : EIO);
    }
    errno = 0;
    triggerFile << stamp << " - TRIGGER from " << name << "\n";
    triggerFile.flush();
    if (triggerFile.good()) return "";
    return triggerPath + ": " + std::generic_category().message(errno != 0 ? errno : EIO);
}

std::string Platform::Trigger(const std::string& source, std::time_t when) {
    return Gated(source, when, &Platform::ActOnTrigger);
}

std::string Platform::TriggerAside(const std::string& source, std::time_t when) {
    return Gated(source, when, &Platform::ActOnTriggerAside);
}

std::string Platform::Gated(const std::string& source, std::time_t when,
                            std::string (Platform::*act)(const std::string&, std::time_t)) {
    switch (triggerGate.PassOrHold(source, when)) {
        case TriggerGate::Verdict::Held:
            return "";
        case TriggerGate::Verdict::Refused:
            return "the daemon is stopping";
        case TriggerGate::Verdict::Pass:
            break;
    }
    return (this->*act)(source, when);
}

std::string Platform::ActOnTrigger(const std::string& source, std::time_t when) {
    // A device that fails to start must not keep the line out of the log.
    if (!IsTracing()) Start();
    const std::string failure = WriteTrigger(source, when);
    if (!failure.empty())
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger from {} not logged: {}", log_text::printable(source),
                            log_text::printable(failure));
    return failure;
}

void Platform::Halt() { halted.Set(); }

std::string Platform::ActOnTriggerAside(const std::string& source, std::time_t when) {
    std::unique_lock<std::mutex> lock(triggerMutex);
    // A start that a trigger began has not opened its log yet: the line
    // waits for it, behind the ones that came before.
    if (linesWaitForLog) {
        waitingLines.push_back({source, when});
        return "";
    }
    if (!triggerStartRuns && !IsTracing()) {
        if (triggerStartsRefused) return "the daemon is stopping";
        // The last start's thread has left its last lock: it only returns.
        if (triggerStart.joinable()) triggerStart.join();
        waitingLines.push_back({source, when});
        linesWaitForLog = triggerStartRuns = true;
        try {
            triggerStart = std::thread([this] { StartForTriggers(); });
            return "";
        } catch (const std::system_error&) {
            // No thread to be had: the start runs here, as held ones do.
            waitingLines.clear();
            linesWaitForLog = triggerStartRuns = false;
            lock.unlock();
            return ActOnTrigger(source, when);
        }
    }
    const std::string failure = WriteTriggerLocked(source, when);
    if (!failure.empty())
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger from {} not logged: {}", log_text::printable(source),
                            log_text::printable(failure));
    return failure;
}

void Platform::StartForTriggers() {
    try {
        Start();
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Platform start for a trigger failed: {}",
                            log_text::printable(error.what()));
    }
    std::lock_guard<std::mutex> lock(triggerMutex);
    // A start that found the appliance recording opened no log: the lines
    // go into the one that is open, or one opened for them.
    WriteWaitingLines();
    triggerStartRuns = false;
}

void Platform::WriteWaitingLines() {
    linesWaitForLog = false;
    for (; !waitingLines.empty(); waitingLines.pop_front()) {
        const auto& line = waitingLines.front();
        if (const std::string failure = WriteTriggerLocked(line.source, line.when); !failure.empty())
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger from {} not logged: {}",
                                log_text::printable(line.source), log_text::printable(failure));
    }
}

void Platform::JoinTriggerStart() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        ending.swap(triggerStart);
    }
    if (ending.joinable()) ending.join();
}

void Platform::HoldTriggers() { triggerGate.Hold(); }

void Platform::RefuseTriggers() {
    triggerGate.Close();
    std::lock_guard<std::mutex> lock(triggerMutex);
    triggerStartsRefused = true;
}

void Platform::ReleaseTriggers() {
    triggerGate.Release([this](const std::string& source, std::time_t when) {
        // One trigger that fails must not keep the others held.
        try {
            ActOnTrigger(source, when);
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger from {} failed: {}", log_text::printable(source),
                                log_text::printable(error.what()));
        }
    });
}

std::vector<std::string> Platform::FilesInUse() const {
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(triggerMutex);
        if (triggerFile.is_open()) files.push_back(triggerPath);
    }
    for (const auto& [name, device] : traces) {
        if (!device->IsTracing()) continue;
        for (const auto& log : device->LogsInUse()) files.push_back(TRACE_DESTINATION + log);
    }
    const auto archive = archiveFiles.InUse();
    files.insert(files.end(), archive.begin(), archive.end());
    return files;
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
