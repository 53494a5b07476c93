#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export.h"
#include "watched-process.h"

// The life of a capture tool that writes its own pcapng file (dumpcap) and
// of the process that feeds it (a relay, a connection): start, noticing an
// end, rotation into a new file, stop.
//
// It shares the device's `capture_pid` (non-zero while tracing) and
// `feeder_pid`. When the tool ends without a stop, the feeder is ended; when
// the feeder ends, the tool is ended once its file holds what it was given.
// Either way `capture_pid` is cleared, so the device no longer reports
// tracing, and this object holds no process of that capture any more.
// A rotation starts the next capture first and ends the previous one only
// once the next file holds its header: a frame may land in both files, but
// in neither never.
class KELVORA_API PcapngCapture {
public:
    using Clock = std::chrono::steady_clock;

    PcapngCapture(std::atomic<int>& capture_pid, std::atomic<int>& feeder_pid, std::string label);
    ~PcapngCapture();
    PcapngCapture(const PcapngCapture&) = delete;
    PcapngCapture& operator=(const PcapngCapture&) = delete;

    // Starts `argv` (ending in nullptr; its file follows "-w") with its output
    // discarded. 0, or minus the exit code of a tool that failed at once.
    int Start(const char* const* argv);
    // Starts `file` with `argv` as the feeder of the running capture. 0, or
    // minus the exit code of a feeder that failed at once. A feeder that
    // failed or ended within its start ends the capture too.
    int StartFeeder(const char* file, const char* const* argv);
    // The same tool into `path`, then the running one ends. 0, or a positive
    // error number; the running capture goes on untouched on failure.
    int Rotate(const std::string& path);
    // True while the device traces through a capture started here.
    bool Running() const;
    // A bound on the whole of a stop: each process that still runs then is
    // killed. None: each gets its own grace time after its SIGTERM.
    using KillAt = std::optional<Clock::time_point>;

    // Ends the feeder, if any: what it sent is then on its way to the tool.
    // True when one was ended. With `kill_at`, a feeder that ignores SIGTERM
    // is killed early enough for the tool to write its last block by then.
    bool EndFeeder(KillAt kill_at = {});
    // Ends the feeder, then the tool once what reached it by `reached` (or
    // by the feeder's end) is in its file. False when no capture of this
    // object was running.
    bool Stop(Clock::time_point reached = Clock::now(), KillAt kill_at = {});

    // How long a rotation waits for the next file's header.
    static constexpr std::chrono::milliseconds kHeaderWait{5000};
    // How long both run after that: dumpcap hands frames to its file in
    // blocks (every 250 ms at most), and an ended dumpcap drops the block it
    // was filling, so the previous one must outlive the next one's first block.
    static constexpr std::chrono::milliseconds kOverlap{600};
    // A previous capture that has not written since the next one came up may
    // be starved of processor time, still holding frames the next one never
    // saw: it gets this much longer to write once more.
    static constexpr std::chrono::milliseconds kCatchUp{1500};
    // The kernel hands a frame to dumpcap within its 250 ms block time; a
    // stop waits this long after the last frame it keeps.
    static constexpr std::chrono::milliseconds kBlockTime{400};
    // True once `path` holds a pcapng section header and interface block.
    static bool HoldsHeader(const std::string& path);

private:
    // Starts `file` with `words`; its id, or 0 with `error` set (ECHILD:
    // gone at once; EMFILE: it would take descriptors of the reserve).
    static int Launch(const std::string& file, const std::vector<std::string>& words, int& error);
    // Watches the tool or the feeder `pid`. Made under `mutex`, so an end
    // noticed at once waits until the process is in its place.
    std::unique_ptr<WatchedProcess> Watch(int pid, bool is_feeder);
    // The tool or the feeder ended by itself (on its watcher thread).
    void ToolEnded(int pid, int status);
    void FeederEnded(int pid, int status);
    // Ends `tool` once it has written what reached it by `reached`, then
    // clears `capture_pid` and the ending mark.
    void EndTool(std::unique_ptr<WatchedProcess> tool, Clock::time_point reached, KillAt kill_at = {});
    // Takes the running tool for ending; null when none runs. Holds `mutex`.
    std::unique_ptr<WatchedProcess> TakeTool();

    std::atomic<int>& capture_pid;
    std::atomic<int>& feeder_pid;
    const std::string label;

    // Guards everything below and each change of the two ids made here.
    // Never held while a WatchedProcess is stopped: its watcher may wait for it.
    mutable std::mutex mutex;
    std::condition_variable ended;  // `ending` went false
    std::unique_ptr<WatchedProcess> current;
    std::unique_ptr<WatchedProcess> feeder;
    std::string feeder_name;
    // Someone has taken the running tool and ends it: the device still
    // traces until that is done, and a stop waits for it.
    bool ending = false;
    // Ended by themselves: their watcher threads cannot free them, the next
    // start or stop does.
    std::vector<std::unique_ptr<WatchedProcess>> spent;
    std::vector<std::string> argv;
};
