#pragma once

#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

// Waits on a thread of its own for SIGTERM, SIGINT or SIGHUP and then runs
// its action once. The signals must be blocked in every thread (Block,
// before the first thread starts), so that only this thread takes them;
// children unblock them before they run their program.
class SignalWatch {
public:
    explicit SignalWatch(std::function<void(int)> on_signal);
    // Ends the watch when no signal came.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Blocks the signals in the calling thread and the threads it starts.
    static void Block();

private:
    void Wait();

    std::function<void(int)> action;
    std::mutex mutex;
    bool fired = false;
    bool ending = false;
    std::thread watcher;
};
