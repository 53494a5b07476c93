#include "signal-watch.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <utility>

namespace {

// A hang-up (a closed terminal, or a tool asking for a reload) stops the
// daemon as SIGTERM does, unless its starter chose to ignore hang-ups
// (nohup): then it stays ignored.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void SignalWatch::Block() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatch::SignalWatch(std::function<void(int)> on_signal)
    : action(std::move(on_signal)), watcher(&SignalWatch::Wait, this) {}

SignalWatch::~SignalWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!fired) {
            ending = true;
            // Wakes the waiting thread; it sees `ending` and returns.
            pthread_kill(watcher.native_handle(), SIGTERM);
        }
    }
    watcher.join();
}

void SignalWatch::Wait() {
    const sigset_t set = StopSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ending) return;
        fired = true;
    }
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon stopping on signal {}", signal);
    action(signal);
}
