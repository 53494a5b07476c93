#pragma once

#include <map>
#include <string>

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
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    void LoadDevices();
    void RegisterURL();
    // Starts the free-space guard and serves; does not return while serving.
    void Start();

private:
    std::map<std::string, TraceInterface*> traces;
    std::map<std::string, TriggerInterface*> triggers;
    Platform platform;
    API api;
    LibHTTPServer restServer;
};
