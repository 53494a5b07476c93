#include "lib-http-server.h"

#include <spdlog/spdlog.h>

LibHTTPServer::LibHTTPServer(API& api, unsigned short port)
    : HTTPServerInterface(api, port), server(httpserver::create_webserver(port)), handler(api) {}

// Out of line: the handler's type stays inside this library.
LibHTTPServer::~LibHTTPServer() = default;

void LibHTTPServer::Start() { server.start(true); }

bool LibHTTPServer::Stop() { return server.stop(); }

void LibHTTPServer::RegisterURL(const std::string& url) {
    if (!server.register_resource(url, &handler, false)) SPDLOG_WARN("Route {} not registered", url);
}
