#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "daemon.h"
#include "data-json.h"
#include "log-file-path.h"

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

// Ends the process without tearing down what its threads still use (board
// watches, the free-space guard run on until then): only the log is flushed.
[[noreturn]] void End(int status) {
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

void ReportStop(const std::exception& error) {
    // Written out before the process ends, which an uncaught exception would not do.
    SPDLOG_LOGGER_CRITICAL(spdlog::default_logger(), "Daemon stopped: {}", error.what());
    std::fprintf(stderr, "kelvora-daemon: %s\n", error.what());
}

// The daemon and its devices live as long as the process.
[[noreturn]] void Serve(Daemon& daemon) {
    try {
        daemon.LoadDevices();
        daemon.RegisterURL();
        daemon.Start();
    } catch (const std::exception& error) {
        ReportStop(error);
        End(1);
    }
    End(0);
}

}  // namespace

int main() {
    try {
        SetUpLogging();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kelvora-daemon: cannot set up logging: %s\n", error.what());
        spdlog::shutdown();
        return 1;
    }
    try {
        Daemon daemon(kPort);
        Serve(daemon);
    } catch (const std::exception& error) {
        // No thread runs yet.
        ReportStop(error);
        spdlog::shutdown();
        return 1;
    }
}
