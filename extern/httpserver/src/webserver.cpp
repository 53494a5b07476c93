/*
 * Owns the route table and at most one running daemon, guarded by one mutex: start builds the
 * daemon on a socket for the configured port, and stop drains it, drops it and wakes any caller
 * that start left waiting.
 */
#include "httpserver/webserver.hpp"

#include "listen-socket.h"
#include "mhd-daemon.h"
#include "route-table.h"

namespace httpserver {

webserver::webserver(const create_webserver& params)
    : params(params), routes(std::make_unique<detail::route_table>()) {}

webserver::~webserver() { stop(); }

bool webserver::register_resource(const std::string& resource, http_resource* res, bool family) {
    if (res == nullptr || family) return false;
    return routes->add(resource, res);
}

bool webserver::start(bool blocking) {
    std::unique_lock<std::mutex> lock(mutex);
    if (daemon) return false;
    detail::listen_socket socket(params.get_port());
    daemon = std::make_unique<detail::mhd_daemon>(socket, params, *routes);
    // The wait gives up the mutex, so a stop from another thread can take it, reset the daemon and
    // end this wait.
    if (blocking) stopped.wait(lock, [this] { return !daemon; });
    return true;
}

bool webserver::stop() { return stop(detail::mhd_daemon::kDrainLimit); }

bool webserver::stop(std::chrono::milliseconds drain) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!daemon) return false;
        daemon->drain(drain);
        daemon.reset();
    }
    stopped.notify_all();
    return true;
}

bool webserver::is_running() {
    std::lock_guard<std::mutex> lock(mutex);
    return daemon != nullptr;
}

}  // namespace httpserver
