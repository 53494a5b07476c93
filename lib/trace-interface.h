#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data-interface.h"
#include "export.h"
#include "log-writer.h"
#include "pcapng-capture.h"
#include "stop-event.h"

// Abstract trace device: one recordable interface, its format, label, the
// processes that record it and the current log file.
//
// Threads: the REST thread, trigger watch threads (appliance-wide start) and
// the device's log writer meet here. Process ids and the flag are atomics;
// the strings sit behind `state_mutex`; `log_mutex` keeps naming and opening
// a log together. Lock order: log_mutex before state_mutex.
class KELVORA_API TraceInterface {
public:
    TraceInterface(const std::string& name, const std::string& type, const std::string& extension);
    virtual ~TraceInterface();
    TraceInterface(const TraceInterface&) = delete;
    TraceInterface& operator=(const TraceInterface&) = delete;

    virtual std::string Handler(std::unordered_map<std::string, std::string> request);
    virtual std::shared_ptr<DataInterface> Serialize() const;
    virtual std::string Deserialize(const std::string& text);
    virtual std::string Start() = 0;
    virtual std::string Stop();
    virtual std::string ChangeLog();
    virtual std::string GetStatus() const;
    // False while the device has nothing it could record: a TCP slot
    // without a peer, a serial port that a trigger board holds. An
    // appliance start does not count the refusal of such a device as a
    // failure.
    virtual bool IsSetUp() const;

    std::string GetLogFilename() const;
    // Logs that this device's captures may be writing (relative to the
    // trace root): the current one and, while a rotation runs, the one the
    // previous capture still writes until it has ended.
    std::vector<std::string> LogsInUse() const;
    std::string GetType() const;
    bool IsTracing() const;
    std::string GetInterfaceName() const;
    bool IsEnabled() const;
    std::string GetExtension() const;
    std::string GetDeviceName() const;

    // The two halves of an appliance-wide stop, so that one wait serves
    // every device: first each feeder ends, then each device stops once
    // its file holds what reached the capture by `reached`. With `kill_at`
    // every process of the device is gone by then, killed if need be.
    void EndFeeder(PcapngCapture::KillAt kill_at = {});
    std::string StopCapturedBy(std::chrono::steady_clock::time_point reached, PcapngCapture::KillAt kill_at = {});

    std::string SetExtension(const std::string& format);
    std::string SetName(const std::string& name);
    std::string Enable();
    std::string Disable();

    // Once `event` is set, the daemon is stopping: the helper program that
    // runs (RunHelper) is ended, no further one starts, and no start
    // launches a capture. `event` outlives the device.
    void EndHelpersOn(const StopEvent& event);
    // How long after the stop the steps that put an interface back may
    // run (RunRestoringHelper): long enough for two slow steps, and the
    // daemon answers their request and ends its captures in what the stop
    // leaves after it.
    static constexpr std::chrono::milliseconds kRestoreWithin{3500};

protected:
    // Starts the capture; returns the read end of its output or minus the
    // exit code of a program that failed at once (-EMFILE: not started, it
    // would take descriptors of the reserve).
    int ExecCMD(const char* file, const char* const* argv);
    // Starts a process that feeds the capture; 0 or minus its exit code.
    int ExecBackgroundCMD(const char* file, const char* const* argv);
    // Runs a short program that sets the interface up (stty, ip) as
    // Filesystem::GetCMDReturnCode does; ECANCELED once the daemon stops.
    int RunHelper(const char* file, const char* const* argv) const;
    // The same for a step that puts the interface back as it was (a link
    // that a change took down): it still runs once the daemon stops. All
    // such steps share one bound, kRestoreWithin after the stop: one that
    // runs then is ended, and none starts after it (ECANCELED).
    int RunRestoringHelper(const char* file, const char* const* argv) const;
    // True once the daemon stops: no capture starts any more.
    bool DaemonStopping() const;
    // New log name and creation time; creates the day's folder.
    void RegenerateLogFilename();
    // Body of the log writer thread; owns `fd`.
    void WriteBinaryOutput(int fd);
    // Runs WriteBinaryOutput on a detached thread for `fd`.
    void StartLogWriter(int fd);
    // A capture whose output the log writer copies: the reply of the start.
    std::string StartTextCapture(const char* const* argv);
    // A capture tool that writes its own file (dumpcap): its output pipe is
    // closed at once. 0, or minus the exit code of a tool that failed.
    int StartFileCapture(const char* const* argv);
    // A running file capture goes on in a new file (NewToolLogPath): the next
    // capture starts first, the previous one ends once the next records.
    // 0, or a positive error number; on failure the running capture and the
    // log name stay as they were.
    int RotateFileCapture();
    // Full path of a new log file for a tool that writes the file itself
    // (dumpcap truncates): makes the trace root and the day's folder, and
    // never hands out the name of an existing file. Empty when the folder
    // cannot be made (`error` says why) or when no new name came within
    // about two seconds (EEXIST).
    std::string NewToolLogPath(int& error);
    // Start by the current format: pcapng, the kind's text format, or refused.
    // Once the daemon stops, refused with StoppingReply, also when the stop
    // came while the start ran.
    std::string StartByFormat(const std::string& text_format, const std::function<std::string()>& start_text,
                              const std::function<std::string()>& start_pcapng);

    std::atomic<bool> enabled{true};
    // Non-zero while tracing; negative for a text capture reaped within its
    // start, whose output is still being copied.
    std::atomic<int> capture_pid{0};
    std::atomic<int> background_pid{0};

private:
    struct LogName {
        std::string name;     // relative to the trace root
        std::string created;  // "%Y%m%d_%H%M%S"
    };
    // The next log name, in the format of the capture that runs (or is being
    // started), else the current one; makes the day's folder, with the trace
    // root and the daemon's folder when missing. 0, or the error number of
    // that folder.
    int NextLogName(LogName& next) const;
    void SetLogName(const LogName& next);
    // A writer's new log: named and opened, or the reason kept in `log`.
    // Holds log_mutex.
    void OpenNewLog();
    // Text rotation: a new file is opened before the current one is left.
    std::string RotateTextLog();
    static std::string StoppingReply();
    // Ends one process: SIGTERM, then SIGKILL if it has not gone after a
    // grace time, or at `kill_at`.
    static void TerminateAndReap(int pid, PcapngCapture::KillAt kill_at);
    // Copies the output of the capture `watched` into the log file.
    void CopyOutput(int fd, int watched);

    // Set once by the daemon; read by any thread that runs a helper.
    std::atomic<const StopEvent*> helpers_end{nullptr};
    // A REST start, a trigger's appliance-wide start and a stop may meet:
    // only one of them at a time tests the state and acts on it.
    std::mutex lifecycle_mutex;
    mutable std::mutex state_mutex;
    std::string device_name;
    const std::string interface_name;
    std::string extension;
    const std::string type;
    std::string log_name;
    std::string log_creation_time;
    // Format of the capture that runs: set_format during a capture must not
    // rename what that capture writes.
    std::string capture_format;
    // While a file capture rotates: the log of the capture that is ending.
    std::string rotated_from;
    bool starting = false;
    // Set by StopCapturedBy for the Stop it calls.
    std::optional<std::chrono::steady_clock::time_point> stop_reached;
    PcapngCapture::KillAt stop_kill_at;

    LogWriter log;
    std::mutex log_mutex;
    // The writer that `log` belongs to (guarded by log_mutex). A writer
    // still draining a stopped capture must not write into, or close, the
    // log of the capture started after it.
    unsigned long log_owner = 0;

    // Detached writers still running; the destructor waits for them, so a
    // device that is destroyed (tests do) is never used by its writer after.
    int writers = 0;
    std::atomic<bool> closing{false};
    std::mutex writers_mutex;
    std::condition_variable writers_done;

    // Last: it ends (and stops watching) its capture before anything it uses goes.
    PcapngCapture file_capture{capture_pid, background_pid, interface_name};
};
