#include "lib-http-server.h"

#include <spdlog/spdlog.h>

namespace {

// Connections are capped well below the process's file limit, so that
// clients can never take the descriptors that captures, their pipes and
// the trigger logs need; one client alone gets a small share of them.
constexpr unsigned int kMaxConnections = 128;
constexpr unsigned int kMaxConnectionsPerClient = 16;

}  // namespace

LibHTTPServer::LibHTTPServer(API& api, unsigned short port)
    : HTTPServerInterface(api, port),
      server(httpserver::create_webserver(port)
                 .max_connections(kMaxConnections)
                 .per_IP_connection_limit(kMaxConnectionsPerClient)),
      handler(api) {}

// Out of line: the handler's type stays inside this library.
LibHTTPServer::~LibHTTPServer() = default;

void LibHTTPServer::Start() { server.start(true); }

bool LibHTTPServer::Stop() { return server.stop(); }

void LibHTTPServer::RegisterURL(const std::string& url) {
    if (!server.register_resource(url, &handler, false)) SPDLOG_WARN("Route {} not registered", url);
}
