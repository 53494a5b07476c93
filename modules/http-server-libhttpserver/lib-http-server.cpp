#include "lib-http-server.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

// The total is well above what the clients of all users together hold
// open, so that idle connections of a few clients lock no one out; one
// client alone gets a small share of it.
constexpr unsigned int kMaxConnections = 1024;
constexpr unsigned int kMaxConnectionsPerClient = 16;

// Each connection takes a descriptor. The daemon raises its file limit to
// the hard one; half of that stays for captures, their pipes and the logs.
unsigned int ConnectionTotal() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return kMaxConnections;
    return static_cast<unsigned int>(std::clamp<rlim_t>(files.rlim_max / 2, 1, kMaxConnections));
}

}  // namespace

LibHTTPServer::LibHTTPServer(API& api, unsigned short port)
    : HTTPServerInterface(api, port),
      server(httpserver::create_webserver(port)
                 .max_connections(ConnectionTotal())
                 .per_IP_connection_limit(kMaxConnectionsPerClient)),
      handler(api) {}

// Out of line: the handler's type stays inside this library.
LibHTTPServer::~LibHTTPServer() = default;

void LibHTTPServer::Start() { server.start(true); }

bool LibHTTPServer::Stop() { return server.stop(); }

bool LibHTTPServer::Stop(std::chrono::milliseconds drain) { return server.stop(drain); }

void LibHTTPServer::RegisterURL(const std::string& url) {
    if (!server.register_resource(url, &handler, false)) SPDLOG_WARN("Route {} not registered", url);
}
