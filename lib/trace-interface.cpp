/*
 * Base of every trace device: it keeps the label, format, enabled flag, current log name and the
 * running capture's pid, and answers the commands all kinds share. A start goes through
 * StartByFormat, which picks the kind's text or pcapng starter; a text tool is spawned by ExecCMD
 * and its output copied into log files by CopyOutput on a detached thread, while a tool writing
 * its own file runs under file_capture. lifecycle_mutex orders starts, stops and rotations,
 * state_mutex guards names and formats, log_mutex the open log, and writers_mutex the count of
 * copy threads.
 */
#include "trace-interface.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "capture-output.h"
#include "client-words.h"
#include "daemon-folder.h"
#include "descriptor-reserve.h"
#include "destinations.h"
#include "filesystem.h"
#include "log-text.h"
#include "utility.h"

namespace {

// Longest format word: a label must leave room for any of them.
constexpr size_t kLongestFormat = 6;

// Runs `done` when the scope ends, also by an exception.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> action) : done(std::move(action)) {}
    ~AtScopeEnd() { done(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    std::function<void()> done;
};

// The longest file name the trace folder allows, from pathconf; 255 when it reports no limit or
// fails.
size_t NameMax() {
    const long max = pathconf(TRACE_DESTINATION.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : 255;
}

// A label is part of every log file name: "<type>_<label>_<14 digits>.<format>".
// Replies and saved platforms carry the name too, so it must come back from
// them as it is.
bool LabelFits(const std::string& label, const std::string& type) {
    // Besides ClientWords::IsName, a slash, CR or LF anywhere refuses the label; a slash would put
    // the log in another folder.
    if (!ClientWords::IsName(label) || label.find_first_of("/\r\n") != std::string::npos) return false;
    // Example: for type "can" the fixed parts take 3 + 2 underscores + 14 digits + 1 dot + 6 = 26
    // characters, so under a limit of 255 a label may have up to 229.
    return type.size() + label.size() + 1 + 1 + 14 + 1 + kLongestFormat <= NameMax();
}

}  // namespace

// interface_name stays the name given here; only device_name, the label in log names, changes
// through set_name or a saved platform.
TraceInterface::TraceInterface(const std::string& name, const std::string& type_word, const std::string& format)
    : device_name(name), interface_name(name), extension(format), type(type_word) {}

// closing is the flag every copy is handed; the wait lasts until each thread from StartLogWriter
// has counted itself out, since they use this object, and only then is the log closed.
TraceInterface::~TraceInterface() {
    {
        std::unique_lock<std::mutex> lock(writers_mutex);
        closing = true;
        writers_done.wait(lock, [this] { return writers == 0; });
    }
    log.Close();
}

// The request is taken by value and read with operator[], so a missing key reads as an empty
// string.
std::string TraceInterface::Handler(std::unordered_map<std::string, std::string> request) {
    const std::string command = request["device_command"];
    if (command == "stop") return Stop();
    if (command == "status") return GetStatus();
    if (command == "change_logfile") return ChangeLog();
    // Serialize is virtual, so the reply carries the kind's own fields too.
    if (command == "info") return Serialize()->Dump();
    if (command == "enable") return Enable();
    if (command == "disable") return Disable();
    if (command == "set_name") return SetName(request["value"]);
    if (command == "set_format") return SetExtension(request["value"]);
    if (command == "get_format") {
        auto document = DataInterface::GetInstance();
        document->Set("Format", GetExtension());
        return document->Dump();
    }
    return DataInterface::WrongCommand();
}

std::shared_ptr<DataInterface> TraceInterface::Serialize() const {
    auto document = DataInterface::GetInstance();
    document->Set("enabled", IsEnabled());
    std::lock_guard<std::mutex> lock(state_mutex);
    document->Set("interface", interface_name);
    document->Set("extension", extension);
    document->Set("device_name", device_name);
    document->Set("type", type);
    return document;
}

std::string TraceInterface::Deserialize(const std::string& text) {
    auto parsed = DataInterface::GetInstance();
    parsed->Parse(text);
    // The enabled flag is always taken; the label only when it can name a log file, the extension
    // only when the text has a non-empty one.
    enabled = parsed->GetBool("enabled");
    const std::string format = parsed->GetString("extension");
    const std::string label = parsed->GetString("device_name");
    const bool fits = LabelFits(label, type);
    if (!fits)
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "{}: saved label cannot name a log file, current label kept",
                           interface_name);
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (fits) device_name = label;
        if (!format.empty()) extension = format;
    }
    return OkReply();
}

// The lock is held for the whole start, so no stop or rotation runs between the checks and the
// starter. Example: a CAN device with extension "asc" runs start_text, with "pcapng" start_pcapng,
// and with "log" is refused.
std::string TraceInterface::StartByFormat(const std::string& text_format,
                                          const std::function<std::string()>& start_text,
                                          const std::function<std::string()>& start_pcapng) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    // A capture started now would only be ended by the stop, and an "OK"
    // would tell the client it records.
    if (DaemonStopping()) return StoppingReply();
    const std::string format = GetExtension();
    const bool pcapng = format == "pcapng";
    if (!pcapng && (text_format.empty() || format != text_format)) return Reply("1", "Wrong tracing format!");
    // Only a first start fixes capture_format, so a running capture's logs keep the format it
    // began with after a set_format; starting covers the time before capture_pid is set.
    if (!IsTracing()) {
        std::lock_guard<std::mutex> state(state_mutex);
        capture_format = format;
        starting = true;
    }
    // starting is cleared on every way out, an exception too.
    const AtScopeEnd started([this] {
        std::lock_guard<std::mutex> state(state_mutex);
        starting = false;
    });
    const std::string reply = pcapng ? start_pcapng() : start_text();
    // Overtaken by the stop, which ends whatever did start.
    return DaemonStopping() ? StoppingReply() : reply;
}

std::string TraceInterface::StoppingReply() { return Reply("1", "Device start ended: the daemon is stopping"); }

std::string TraceInterface::GetLogFilename() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return log_name;
}

// The current log and, while RotateFileCapture runs, the one it is leaving; empty names are
// skipped.
std::vector<std::string> TraceInterface::LogsInUse() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    std::vector<std::string> logs;
    for (const std::string* log : {&log_name, &rotated_from})
        if (!log->empty()) logs.push_back(*log);
    return logs;
}

std::string TraceInterface::GetType() const { return type; }
// A negative pid marks a capture already reaped whose output is still being copied.
bool TraceInterface::IsTracing() const { return capture_pid != 0; }
bool TraceInterface::IsSetUp() const { return true; }
std::string TraceInterface::GetInterfaceName() const { return interface_name; }
bool TraceInterface::IsEnabled() const { return enabled; }

std::string TraceInterface::GetExtension() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return extension;
}

std::string TraceInterface::GetDeviceName() const {
    std::lock_guard<std::mutex> lock(state_mutex);
    return device_name;
}

std::string TraceInterface::SetExtension(const std::string& format) {
    // pcapng is accepted for every kind, "log" only for serial, "raw" only for http, "asc" only
    // for can; a capture already running keeps its capture_format.
    const bool accepted = format == "pcapng" || (format == "log" && type == "serial") ||
                          (format == "raw" && type == "http") || (format == "asc" && type == "can");
    if (!accepted) return Reply("1", "Wrong tracing format!");
    std::lock_guard<std::mutex> lock(state_mutex);
    extension = format;
    return OkReply();
}

std::string TraceInterface::SetName(const std::string& name) {
    if (!LabelFits(name, type)) return Reply("1", "Invalid device name!");
    std::lock_guard<std::mutex> lock(state_mutex);
    device_name = name;
    return OkReply();
}

std::string TraceInterface::Enable() {
    enabled = true;
    return OkReply();
}

std::string TraceInterface::Disable() {
    enabled = false;
    return OkReply();
}

std::string TraceInterface::GetStatus() const {
    auto document = DataInterface::GetInstance();
    if (IsTracing()) {
        document->Set("return", "1");
        document->Set("status", "ACTIVE");
    } else {
        document->Set("return", "0");
        document->Set("status", "NOT_ACTIVE");
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        name = log_name;
        document->Set("log_filename", log_name);
        document->Set("log_created", log_creation_time);
    }
    struct stat info {};
    // The name is copied under the lock and stat runs outside it. Without a file stat can reach,
    // size, modification and creation read "-1", and error reads "-1" unless the log writer has an
    // error of its own.
    if (!name.empty() && stat((TRACE_DESTINATION + name).c_str(), &info) == 0) {
        document->Set("log_file_size", std::to_string(info.st_size));
        document->Set("log_last_modification", utility::time::LocalTime(info.st_mtime, "%Y%m%d_%H%M%S"));
    } else {
        document->Set("log_file_size", "-1");
        document->Set("log_last_modification", "-1");
        document->Set("log_created", "-1");
        document->Set("error", "-1");
    }
    if (const std::string error = log.Error(); !error.empty()) document->Set("error", error);
    return document->Dump();
}

// Returns the tool's output descriptor or a negative code: -ECANCELED during the daemon's stop,
// -EMFILE when DescriptorReserve refuses, the negated exitCode when it is above zero, with the
// descriptor closed.
int TraceInterface::ExecCMD(const char* file, const char* const* argv) {
    if (DaemonStopping()) return -ECANCELED;
    if (!DescriptorReserve().Admits()) return -EMFILE;
    const ProcessResult result = utility::process::ProcessExec(file, argv, 0);
    if (result.exitCode > 0) {
        if (result.fd >= 0) close(result.fd);
        return -result.exitCode;
    }
    // Reaped already: its id may be handed to another process. The device
    // traces on until the output is copied, under an id never signalled.
    capture_pid = result.ended ? -result.pid : result.pid;
    return result.fd;
}

// With no stop event the helper runs plainly; with one, GetCMDReturnCode is also given the event's
// descriptor, readable once the daemon's stop is Set.
int TraceInterface::RunHelper(const char* file, const char* const* argv) const {
    const StopEvent* end = helpers_end;
    if (end == nullptr) return Filesystem::GetCMDReturnCode(file, argv);
    return Filesystem::GetCMDReturnCode(argv, end->fd());
}

int TraceInterface::RunRestoringHelper(const char* file, const char* const* argv) const {
    const StopEvent* end = helpers_end;
    if (end == nullptr) return Filesystem::GetCMDReturnCode(file, argv);
    // A stop that comes while it runs gives it the whole bound; one that
    // came before, what is left of it.
    auto left = kRestoreWithin;
    // Example: with a bound of 3000 ms and a stop Set 1200 ms ago, the helper gets 1800 ms.
    if (end->IsSet())
        left = std::chrono::floor<std::chrono::milliseconds>(end->SetAt() + kRestoreWithin -
                                                             std::chrono::steady_clock::now());
    // ECANCELED here is positive, unlike ExecCMD's codes.
    if (left <= std::chrono::milliseconds::zero()) return ECANCELED;
    return Filesystem::GetCMDReturnCode(argv, end->fd(), left);
}

bool TraceInterface::DaemonStopping() const {
    const StopEvent* end = helpers_end;
    return end != nullptr && end->IsSet();
}

// Only the event's address is kept: the event must outlive every call that reads helpers_end.
void TraceInterface::EndHelpersOn(const StopEvent& event) { helpers_end = &event; }

int TraceInterface::ExecBackgroundCMD(const char* file, const char* const* argv) {
    // Watched with the capture it feeds: when it ends, so does the capture.
    return file_capture.StartFeeder(file, argv);
}

// Names a log relative to TRACE_DESTINATION as the date folder plus "<type>_<label>_<14
// digits>.<format>", such as "can_bus1_<14 digits>.asc", and makes the folder; the answer is 0 or
// the error that stopped it, and the name is filled in either way.
int TraceInterface::NextLogName(LogName& next) const {
    const std::time_t now = std::time(nullptr);
    const std::string folder = Filesystem::GetDateFolder();
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        const bool running = starting || capture_pid != 0;
        // While a capture starts or runs, its own format names the files; otherwise the current
        // extension does.
        const std::string& format = running && !capture_format.empty() ? capture_format : extension;
        next.created = utility::time::LocalTime(now, "%Y%m%d_%H%M%S");
        next.name =
            folder + type + "_" + device_name + "_" + utility::time::LocalTime(now, "%Y%m%d%H%M%S") + "." + format;
    }
    return DaemonFolder::Make(TRACE_DESTINATION + folder).value();
}

void TraceInterface::SetLogName(const LogName& next) {
    std::lock_guard<std::mutex> lock(state_mutex);
    log_name = next.name;
    log_creation_time = next.created;
}

void TraceInterface::RegenerateLogFilename() {
    // A folder that cannot be made shows when the file is opened.
    LogName next;
    NextLogName(next);
    SetLogName(next);
}

// Names change only once a second, so a name already on disk is tried again every 100 ms: 21
// checks over about 2 s, then EEXIST. Each try also becomes log_name.
std::string TraceInterface::NewToolLogPath(int& error) {
    for (int pauses = 0;; ++pauses) {
        LogName next;
        error = NextLogName(next);
        SetLogName(next);
        // The tool makes no folder: started without one it would only end
        // with a status of its own that says nothing of the volume.
        if (error != 0) return "";
        std::error_code unknown;
        if (!std::filesystem::exists(TRACE_DESTINATION + next.name, unknown)) return TRACE_DESTINATION + next.name;
        if (pauses == 20) {
            error = EEXIST;
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A negative code from ExecCMD is turned back into a positive one for the reply.
std::string TraceInterface::StartTextCapture(const char* const* argv) {
    if (IsTracing()) return Reply("1", "Device is already started !");
    const int fd = ExecCMD(argv[0], argv);
    if (fd < 0) return FailureReply(-fd, argv[0]);
    StartLogWriter(fd);
    return OkReply();
}

int TraceInterface::StartFileCapture(const char* const* argv) {
    if (DaemonStopping()) return -ECANCELED;
    return file_capture.Start(argv);
}

// Returns 0 or an errno value, ESRCH when no file capture runs. On failure the fresh file is
// removed and log_name and its time are put back, since NewToolLogPath already replaced them.
int TraceInterface::RotateFileCapture() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    if (!file_capture.Running()) return ESRCH;
    std::string saved_name, saved_time;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        saved_name = log_name;
        saved_time = log_creation_time;
        rotated_from = log_name;
    }
    // Rotate returns once the previous capture has ended, or keeps it running.
    const AtScopeEnd rotated([this] {
        std::lock_guard<std::mutex> state(state_mutex);
        rotated_from.clear();
    });
    int error = 0;
    std::string path;
    try {
        path = NewToolLogPath(error);
        if (!path.empty()) error = file_capture.Rotate(path);
    } catch (const std::filesystem::filesystem_error& failure) {
        // A filesystem_error without a code counts as EIO.
        error = failure.code().value() != 0 ? failure.code().value() : EIO;
    }
    if (error == 0) return 0;
    SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "new capture file for {} failed: {}", interface_name,
                        std::strerror(error));
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);  // a fresh name: only the failed capture's file
    std::lock_guard<std::mutex> state(state_mutex);
    log_name = saved_name;
    log_creation_time = saved_time;
    return error;
}

// The count is raised before the thread exists, so the destructor cannot miss it; the thread
// watches the pid current at this call.
void TraceInterface::StartLogWriter(int fd) {
    {
        std::lock_guard<std::mutex> lock(writers_mutex);
        ++writers;
    }
    std::thread([this, fd, watched = capture_pid.load()] {
        CopyOutput(fd, watched);
        std::lock_guard<std::mutex> lock(writers_mutex);
        --writers;
        writers_done.notify_all();
    }).detach();
}

// Copies on the caller's thread, outside the writers count, watching the current capture_pid.
void TraceInterface::WriteBinaryOutput(int fd) { CopyOutput(fd, capture_pid); }

void TraceInterface::CopyOutput(int fd, int watched) {
    unsigned long me;
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // Each writer takes a new number; once a later writer has taken over, an earlier one's
        // chunks are dropped and it does not close the log.
        me = ++log_owner;
        // An earlier writer's file is done with, also when no new one opens.
        log.Restart();
        OpenNewLog();
    }
    CaptureOutput(capture_pid, closing, interface_name).Copy(fd, watched, [this, me](const char* data, size_t size) {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (log_owner != me) return;
        // Until the file could be named, each chunk tries again.
        if (!log.HasFile()) OpenNewLog();
        log.Write(data, size);
    });
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        if (log_owner == me) log.Close();
    }
    // The descriptor is closed here after the copy, whoever owns the log.
    close(fd);
}

void TraceInterface::OpenNewLog() {
    LogName next;
    const int code = NextLogName(next);
    SetLogName(next);
    // On success the log follows the new file; otherwise it keeps the reason and no file, so
    // HasFile stays false and CopyOutput tries again on each chunk.
    if (code == 0) return log.Follow(TRACE_DESTINATION + next.name);
    // Only the folder part, up to the first slash of the name, is reported.
    const std::string folder = TRACE_DESTINATION + next.name.substr(0, next.name.find('/'));
    log.NoFile("cannot make " + folder + ": " + std::generic_category().message(code));
}

std::string TraceInterface::ChangeLog() {
    // A tool that writes its own file cannot switch files: a new capture does.
    if (file_capture.Running()) {
        if (const int error = RotateFileCapture(); error != 0) return FailureReply(error, "dumpcap");
        auto document = DataInterface::GetInstance();
        document->Set("return", "0");
        document->Set("status", "OK");
        document->Set("log_filename", GetLogFilename());
        return document->Dump();
    }
    return RotateTextLog();
}

// The lock is held across the switch, so no chunk is written while the file changes. On failure
// the reply's return is the errno number as text, and log_name changes only after a successful
// switch.
std::string TraceInterface::RotateTextLog() {
    std::lock_guard<std::mutex> lock(log_mutex);
    LogName next;
    std::string reason;
    int code = NextLogName(next);
    if (code != 0) {
        reason = "cannot make " + TRACE_DESTINATION + next.name.substr(0, next.name.find('/'));
    } else {
        code = log.Switch(TRACE_DESTINATION + next.name);
        if (code != 0) reason = "cannot open " + TRACE_DESTINATION + next.name;
    }
    if (code != 0) {
        // The current file goes on recording.
        reason += ": " + std::generic_category().message(code);
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "{}: log not changed, {}", interface_name,
                            log_text::printable(reason));
        return Reply(std::to_string(code), reason);
    }
    SetLogName(next);
    auto document = DataInterface::GetInstance();
    document->Set("return", "0");
    document->Set("status", "OK");
    document->Set("log_filename", next.name);
    return document->Dump();
}

void TraceInterface::TerminateAndReap(int pid, PcapngCapture::KillAt kill_at) {
    // Not below one: kill() would reach a whole process group.
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
    // A tool that ignores SIGTERM must not hold the request thread for ever.
    const auto deadline = kill_at.value_or(std::chrono::steady_clock::now() + WatchedProcess::kGrace);
    // Polls every 5 ms until the pid is reaped, waitpid fails with anything but EINTR, or the
    // deadline passes (kill_at, else now plus kGrace); only then SIGKILL and a blocking wait.
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r == -1 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

void TraceInterface::EndFeeder(PcapngCapture::KillAt kill_at) {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    file_capture.EndFeeder(kill_at);
}

// Leaves the time the stop was reached and the kill deadline for the next Stop, which takes them
// under state_mutex and resets them.
std::string TraceInterface::StopCapturedBy(std::chrono::steady_clock::time_point reached,
                                           PcapngCapture::KillAt kill_at) {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        stop_reached = reached;
        stop_kill_at = kill_at;
    }
    return Stop();
}

std::string TraceInterface::Stop() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    auto reached = std::chrono::steady_clock::now();
    PcapngCapture::KillAt kill_at;
    {
        std::lock_guard<std::mutex> state(state_mutex);
        // Taken and reset before the already-stopped check, so values from StopCapturedBy never
        // carry over to a later Stop.
        if (stop_reached) reached = *stop_reached;
        stop_reached.reset();
        kill_at.swap(stop_kill_at);
    }
    if (!IsTracing()) return Reply("1", "Device is already stopped !");
    // When file_capture.Stop answers false the pid is ended here; a negative, already reaped pid
    // is only cleared. The exchange leaves capture_pid alone when another thread has already
    // changed it.
    if (const int pid = capture_pid; pid != 0 && !file_capture.Stop(reached, kill_at)) {
        TerminateAndReap(pid, kill_at);
        int expected = pid;
        capture_pid.compare_exchange_strong(expected, 0);
    }
    auto document = DataInterface::GetInstance();
    document->Set("return", "0");
    document->Set("status", "OK");
    document->Set("log_filename", GetLogFilename());
    return document->Dump();
}
