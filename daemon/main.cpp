#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "daemon.h"
#include "data-json.h"
#include "instance-lock.h"
#include "log-file-path.h"
#include "process-mark.h"
#include "signal-watch.h"

// Every document of the process comes from here; the core library and the
// plug-ins bind to this definition when the program loads them.
std::shared_ptr<DataInterface> DataInterface::GetInstance() { return std::make_shared<DataJSON>(); }

namespace {

constexpr unsigned short kPort = 8080;

void SetUpLogging() {
    spdlog::set_pattern("[%H:%M:%S.%f %z] [%6l] [%6t] [%s:%#] [%!] \t%v", spdlog::pattern_time_type::local);
    spdlog::set_level(spdlog::level::trace);
    spdlog::flush_every(std::chrono::seconds(5));
    auto logger = spdlog::basic_logger_mt("main", LogFilePath(), false);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

// In the machine's runtime folder, never on the trace volume: every daemon
// locks the same file whether that volume is full, read-only or without
// the daemon's folder, or changes state under a running daemon.
constexpr const char* kLockPath = "/run/kelvora/daemon.lock";

}  // namespace

int main() {
    // A mark in the environment this daemon got names its starter's daemon,
    // never this one: neither this daemon nor its tools pass it on.
    const std::string inherited_mark = ProcessMark::TakeInherited();
    // Before the first thread: only the watch takes the stop signals.
    SignalWatch::Block();
    // Before the daemon touches any port, process or file, not even its own
    // log: a second daemon leaves the running one alone.
    std::optional<InstanceLock> only_daemon;
    try {
        only_daemon.emplace(kLockPath);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelvora-daemon: %s\n", error.what());
        return 1;
    }
    try {
        SetUpLogging();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelvora-daemon: cannot set up logging: %s\n", error.what());
        spdlog::shutdown();
        return 1;
    }
    try {
        // A daemon that died left its tools behind: they would hold the
        // ports and take the data of the captures to come.
        ProcessMark::EndLeftovers(std::chrono::seconds(3), inherited_mark);
        {
            // The daemon ends its captures when it goes, and logs doing so.
            Daemon daemon(kPort);
            SignalWatch watch([&daemon](int) { daemon.Stop(); });
            daemon.LoadDevices();
            daemon.RegisterURL();
            daemon.Start();
        }
        spdlog::shutdown();
    } catch (const std::exception& error) {
        // Written out before the process ends, which an uncaught exception would not do.
        SPDLOG_LOGGER_CRITICAL(spdlog::default_logger(), "Daemon stopped: {}", error.what());
        spdlog::shutdown();
        std::fprintf(stderr, "kelvora-daemon: %s\n", error.what());
        return 1;
    }
    return 0;
}
