#include "daemon.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "ascdump.h"
#include "atmega.h"
#include "cat.h"
#include "crash-leftovers.h"
#include "destinations.h"
#include "dumpcap.h"
#include "free-space-guard.h"
#include "netcat.h"
#include "software-trigger.h"

namespace {

// A service manager kills a service that takes long to stop, which leaves
// its captures running: the daemon is to exit within 5 s of the signal. The
// triggers' end and the archive's reply have this long from the signal;
// the requests in progress are answered within this long of it, after the
// steps that put a device back (TraceInterface::kRestoreWithin); and every
// capture process is gone, killed if need be, this long after it. The
// rest is left for freeing the devices and for the process's exit.
constexpr std::chrono::milliseconds kRequestsEndWithin{2500};
constexpr std::chrono::milliseconds kRepliesWithin{4000};
constexpr std::chrono::milliseconds kCapturesEndWithin{4000};
static_assert(TraceInterface::kRestoreWithin < kRepliesWithin);

// What is left of `bound` after `since`, never less than nothing.
std::chrono::milliseconds LeftOf(std::chrono::milliseconds bound, std::chrono::steady_clock::time_point since) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(since + bound - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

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
    // Before the first request: a platform list or a download must never
    // show what a crash left half written.
    CrashLeftovers::Remove();
}

void Daemon::LoadDevices() {
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon loading devices");
    // No recording starts before every port was asked for a board: a capture
    // started by an early board's trigger would take a later board's answer
    // and its trigger bytes. Such a trigger waits, with its time, until the end.
    platform.HoldTriggers();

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

    // A hanging stty or ip must not hold a stop up.
    for (const auto& [name, device] : traces) device->EndHelpersOn(platform.Halted());

    {
        // A daemon told to stop meanwhile starts no recording: its triggers
        // stay held until it ends.
        std::lock_guard<std::mutex> lock(serve_mutex);
        if (stop_requested) return;
    }
    platform.ReleaseTriggers();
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
    guard = std::thread([this] {
        WatchFreeSpace([] { return std::filesystem::space(TRACE_DESTINATION).available; },
                       [this](std::chrono::seconds interval) { return GuardPause(interval); },
                       [this] { return platform.FilesInUse(); });
    });
    {
        std::lock_guard<std::mutex> lock(serve_mutex);
        if (stop_requested) return;
        serving = true;
    }
    struct Served {
        Daemon& daemon;
        ~Served() {
            std::lock_guard<std::mutex> lock(daemon.serve_mutex);
            daemon.serving = false;
            daemon.serve_changed.notify_all();
        }
    } served{*this};
    restServer.Start();
}

void Daemon::Stop() {
    const auto signalled = std::chrono::steady_clock::now();
    // First: the discovery, start, load or helper program that runs now
    // ends, so that nothing below waits for it.
    platform.Halt();
    // Whatever state start-up is in: no trigger acts after the signal, not
    // one held during discovery nor one of a board enabled again by a client.
    platform.RefuseTriggers();
    bool loaded = false;
    {
        std::lock_guard<std::mutex> lock(serve_mutex);
        if (!stop_requested) captures_kill_at = signalled + kCapturesEndWithin;
        stop_requested = true;
        // Serving begins only once every device is loaded; before that the
        // destructor ends them.
        loaded = serving;
    }
    if (loaded) {
        // Once the daemon stops nothing may start a recording; then the
        // archive that holds the request thread ends, and its request is
        // answered before the server goes: the server's stop lets a reply
        // that is made reach its client.
        EndTriggers();
        platform.EndDownloads(LeftOf(kRequestsEndWithin, signalled));
    }
    std::unique_lock<std::mutex> lock(serve_mutex);
    // Start may be between its test and the server's own start, which a
    // stop then does not find yet: try until one of them has ended. A
    // request in progress (a rate change putting its link back) gets its
    // reply before the server goes.
    while (serving && !restServer.Stop(LeftOf(kRepliesWithin, signalled)))
        serve_changed.wait_for(lock, std::chrono::milliseconds(20));
}

void Daemon::EndTriggers() {
    // A board sees a disable only after its read, up to a second: every
    // board is ended at the same time.
    std::vector<std::future<std::string>> ends;
    for (const auto& [name, device] : triggers) {
        try {
            ends.push_back(std::async(std::launch::async, [device = device] { return device->Disable(); }));
        } catch (const std::system_error&) {
            device->Disable();
        }
    }
    for (auto& end : ends) end.wait();
}

bool Daemon::GuardPause(std::chrono::seconds interval) {
    std::unique_lock<std::mutex> lock(guard_mutex);
    return !guard_wakeup.wait_for(lock, interval, [this] { return guard_stop; });
}

Daemon::~Daemon() {
    // No request and no guard pass may meet the devices while they go.
    restServer.Stop();
    {
        std::lock_guard<std::mutex> lock(guard_mutex);
        guard_stop = true;
        guard_wakeup.notify_all();
    }
    if (guard.joinable()) guard.join();
    // A trigger must not start the recording again while it ends.
    EndTriggers();
    PcapngCapture::KillAt kill_at;
    {
        std::lock_guard<std::mutex> lock(serve_mutex);
        kill_at = captures_kill_at;
    }
    platform.Stop(kill_at);
    // A device goes only once its log writer has written all it read.
    for (const auto& [name, device] : traces) delete device;
    traces.clear();
    for (const auto& [name, device] : triggers) delete device;
    triggers.clear();
    SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Daemon stopped");
}
