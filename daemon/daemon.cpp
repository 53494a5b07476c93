#include "daemon.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <exception>
#include <functional>
#include <thread>

#include "ascdump.h"
#include "atmega.h"
#include "cat.h"
#include "dumpcap.h"
#include "free-space-guard.h"
#include "netcat.h"
#include "software-trigger.h"

namespace {

// A plug-in whose discovery fails leaves the daemon serving with the others.
bool LoadPlugin(const char* name, const std::function<void()>& fill) {
    try {
        fill();
        return true;
    } catch (const std::exception& error) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Daemon loading device {} failed: {}", name, error.what());
        return false;
    }
}

// Captures, their pipes and the trigger logs must never run short of
// descriptors; the common soft limit of 1024 is far below what is allowed.
void RaiseFileLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Daemon cannot raise its file limit");
}

}  // namespace

Daemon::Daemon(unsigned short port) : platform(traces), api(traces, triggers, platform), restServer(api, port) {
    RaiseFileLimit();
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon starting on port {}", port);
}

void Daemon::LoadDevices() {
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon loading devices");

    SPDLOG_LOGGER_DEBUG(spdlog::default_logger(), "Daemon loading device AscDump");
    if (LoadPlugin("AscDump", [this] { ASCDump::FillDevices(traces); }))
        SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon loading device AscDump: done");

    SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Dumpcap");
    if (LoadPlugin("Dumpcap", [this] { Dumpcap::FillDevices(traces); }))
        SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Dumpcap: done");

    SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Netcat");
    if (LoadPlugin("Netcat", [this] { Netcat::FillDevices(traces); }))
        SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Netcat: done");

    SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Cat");
    if (LoadPlugin("Cat", [this] { Cat::FillDevices(traces, platform.Ports()); }))
        SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device Cat: done");

    // Trigger devices come last: a board may start every trace device at once.
    SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device ATMega");
    if (LoadPlugin("ATMega", [this] { ATmega::FillDevices(triggers, platform); }))
        SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device ATMega: done");

    SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "Daemon loading device SWTrigger");
    if (LoadPlugin("SWTrigger", [this] { SoftwareTrigger::FillDevices(triggers, platform); }))
        SPDLOG_LOGGER_TRACE(spdlog::default_logger(), "tDaemon loading device SWTrigger: done");
}

void Daemon::RegisterURL() {
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "RegisterUrl");
    // Literal first pieces come first; the server prefers them over the
    // generic patterns of the same length.
    for (const char* url :
         {"/platform/{platform_command}", "/platform/{platform_command}/{platform_command_detail}",
          "/set_format/{device_type}/{type_format}", "/get_format/{device_type}", "/trigger/{trigger_command}",
          "/trigger/{trigger_device}/{trigger_device_command}",
          "/trigger/{trigger_device}/{trigger_device_command}/{trigger_value}", "/{type}/{type_command}",
          "/{type}/{device_name}/{device_command}", "/{type}/{device_name}/{device_command}/{value}", "/{command}"})
        restServer.RegisterURL(url);
}

void Daemon::Start() {
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon loading device ATMega");
    std::thread(static_cast<void (*)()>(WatchFreeSpace)).detach();
    restServer.Start();
}
