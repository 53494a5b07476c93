#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "export.h"
#include "watched-process.h"

// The life of a capture tool that writes its own pcapng file (dumpcap):
// start, noticing its end, rotation into a new file, stop.
//
// It shares the device's `capture_pid` (non-zero while tracing). When the
// tool ends without a stop, the feeder is ended through `end_feeder` and
// `capture_pid` is cleared, so the device no longer reports tracing.
// A rotation starts the next capture first and ends the previous one only
// once the next file holds its header: a frame may land in both files, but
// in neither never.
class KELVORA_API PcapngCapture {
public:
    PcapngCapture(std::atomic<int>& capture_pid, std::function<void()> end_feeder, std::string label);
    ~PcapngCapture();
    PcapngCapture(const PcapngCapture&) = delete;
    PcapngCapture& operator=(const PcapngCapture&) = delete;

    // Starts `argv` (ending in nullptr; its file follows "-w") with its output
    // discarded. 0, or minus the exit code of a tool that failed at once.
    int Start(const char* const* argv);
    // The same tool into `path`, then the running one ends. 0, or a positive
    // error number; the running capture goes on untouched on failure.
    int Rotate(const std::string& path);
    // True while the device traces through a capture started here.
    bool Running() const;
    // Ends the capture (the caller ends the feeder first). False when no
    // capture of this object was running.
    bool Stop();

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
    // True once `path` holds a pcapng section header and interface block.
    static bool HoldsHeader(const std::string& path);

private:
    std::unique_ptr<WatchedProcess> Spawn(const std::vector<std::string>& words, int& error);
    void Ended(int pid);

    std::atomic<int>& capture_pid;
    const std::function<void()> end_feeder;
    const std::string label;

    // Guards `current`, `argv` and each change of `capture_pid` made here.
    // Never held while a WatchedProcess is stopped: its watcher may wait for it.
    mutable std::mutex mutex;
    std::unique_ptr<WatchedProcess> current;
    std::vector<std::string> argv;
};
