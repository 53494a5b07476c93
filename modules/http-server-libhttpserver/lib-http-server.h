#pragma once

#include <chrono>
#include <httpserver.hpp>
#include <string>

#include "export.h"
#include "http-server-interface.h"
#include "lib-http-server-handler.h"

// The REST server: every registered route pattern leads to one handler,
// and one server thread answers the requests one after another.
class KELVORA_API LibHTTPServer : public HTTPServerInterface {
public:
    LibHTTPServer(API& api, unsigned short port);
    ~LibHTTPServer() override;

    // Serves on the calling thread until the server is stopped.
    void Start() override;
    // Ends the serving of Start; false when it was not serving. A request
    // being answered gets its reply first, within `drain` (or the server's
    // own short bound).
    bool Stop();
    bool Stop(std::chrono::milliseconds drain);
    void RegisterURL(const std::string& url) override;

protected:
    httpserver::webserver server;
    LibHTTPServerHandler handler;
};
