#include "signal-watch.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <utility>

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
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
