#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "httpserver/create-webserver.hpp"
#include "httpserver/export.hpp"
#include "httpserver/http-resource.hpp"

namespace httpserver {

namespace detail {
class route_table;
class mhd_daemon;
}  // namespace detail

// An HTTP server with one internal thread that serves requests strictly one
// after another. A path that fits no registered pattern gets 404.
class HTTPSERVER_API webserver {
public:
    explicit webserver(const create_webserver& params);
    ~webserver();
    webserver(const webserver&) = delete;
    webserver& operator=(const webserver&) = delete;

    // Pieces in braces ("/{type}/{name}") fit any one path piece and supply
    // an argument of that name. A path is split where it was sent with "/"
    // and each piece is decoded after, so "%2F" stays inside its piece. False for a pattern already registered, a
    // null resource, or `family` (patterns covering whole subtrees are not
    // supported).
    bool register_resource(const std::string& resource, http_resource* res, bool family = false);
    // Starts listening and serving; throws when the port cannot be served.
    // With `blocking`, returns only once `stop` has ended the server.
    bool start(bool blocking = false);
    // Ends serving and closes the port; false when it was not running. A
    // request whose answer is being made is answered first, within
    // `drain`; a new request, also on a kept-alive connection, is not.
    bool stop();
    bool stop(std::chrono::milliseconds drain);
    bool is_running();

private:
    const create_webserver params;
    std::unique_ptr<detail::route_table> routes;
    std::mutex mutex;
    std::condition_variable stopped;
    std::unique_ptr<detail::mhd_daemon> daemon;
};

}  // namespace httpserver
