#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "export.h"

// A child process watched through a pidfd by a thread of its own, which
// reaps it the moment it ends and then runs `on_end` with its wait status.
// Idle it costs one blocked thread. Signals go through the pidfd, so they
// can never reach another process that was later given the same id.
class KELVORA_API WatchedProcess {
public:
    // `pid` must be an unreaped child that nobody else waits for.
    WatchedProcess(int pid, std::function<void(int status)> on_end);
    // Ends the process if it still runs (see Stop).
    ~WatchedProcess();
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    int pid() const { return child; }
    // True once the process has ended.
    bool Ended() const;
    // Stops watching (`on_end` is not run for what Stop does), then ends the
    // process: SIGTERM, SIGKILL after a grace time, and reaps it. Never
    // called from `on_end`.
    void Stop();
    // As Stop, but SIGKILL comes at `kill_at` at the latest: a shutdown
    // bounds the time of all its processes together.
    void StopBy(std::chrono::steady_clock::time_point kill_at);
    // The time a process is given between SIGTERM and SIGKILL.
    static constexpr std::chrono::milliseconds kGrace{5000};

private:
    void Watch();
    // Waits for the end or for Stop; true when the process has ended.
    bool AwaitEnd();

    const int child;
    int pidfd = -1;
    int wake_fd = -1;  // eventfd that tells the watcher to give up
    std::function<void(int)> on_end;
    std::atomic<bool> stopping{false};
    bool reaped = false;  // written by the watcher; read after joining it
    std::thread watcher;
};
