#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api.h"
#include "lib-http-server.h"
#include "platform.h"
#include "trace-interface.h"
#include "trigger-interface.h"

// The appliance's one process: device maps, controller, dispatcher and REST
// server. Members are built in this order; later ones refer to earlier ones.
class Daemon {
public:
    explicit Daemon(unsigned short port);
    // Ends every capture as an appliance stop does and waits until each log
    // holds what its capture wrote; then frees the devices.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void LoadDevices();
    void RegisterURL();
    // Starts the free-space guard and serves; returns once Stop was called.
    void Start();
    // Any thread: ends the serving of Start (also when called before it).
    // Once serving, the trigger devices stop acting first, then a running
    // download archive ends. From here on the daemon ends within seconds,
    // whatever runs.
    void Stop();

private:
    // Disables every trigger device; returns once none acts any more.
    void EndTriggers();
    // Waits one guard interval; false once the daemon ends.
    bool GuardPause(std::chrono::seconds interval);

    std::map<std::string, TraceInterface*> traces;
    std::map<std::string, TriggerInterface*> triggers;
    Platform platform;
    API api;
    LibHTTPServer restServer;

    std::mutex serve_mutex;
    std::condition_variable serve_changed;
    bool serving = false;
    bool stop_requested = false;
    // Set by Stop: the shutdown's bound for every capture process.
    PcapngCapture::KillAt captures_kill_at;

    std::mutex guard_mutex;
    std::condition_variable guard_wakeup;
    bool guard_stop = false;
    std::thread guard;
};
