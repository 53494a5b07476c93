#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string_view>

#include "httpserver/create-webserver.hpp"
#include "httpserver/http-response.hpp"
#include "listen-socket.h"
#include "notice-throttle.h"
#include "route-table.h"

namespace httpserver::detail {

class pending_request;

// A running libmicrohttpd server on one internal thread without a pool:
// requests are served strictly one after another. Destruction stops it.
class mhd_daemon {
public:
    // Throws std::runtime_error when the server does not start.
    mhd_daemon(listen_socket& socket, const create_webserver& params, const route_table& routes);
    // Drains (for kDrainLimit, unless `drain` came first), then ends every
    // connection.
    ~mhd_daemon();

    // Accepts no connection and no new request any more, and waits until
    // every request whose answer was begun has been answered, at most
    // `limit`; one still being received, at most kDrainLimit. Once.
    void drain(std::chrono::milliseconds limit);

    // How long a stop waits by default for the requests in progress.
    static constexpr std::chrono::milliseconds kDrainLimit{500};
    // The pause after a failed accept (out of descriptors): the server
    // must not spin while nothing frees one.
    static constexpr std::chrono::milliseconds kAcceptBackOff{100};
    mhd_daemon(const mhd_daemon&) = delete;
    mhd_daemon& operator=(const mhd_daemon&) = delete;

private:
    static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload_data, size_t* upload_data_size,
                                 void** request_state);
    static void on_completed(void* self, MHD_Connection* connection, void** request_state,
                             MHD_RequestTerminationCode code);
    static void on_log(void* self, const char* format, va_list arguments);

    MHD_Result serve(MHD_Connection* connection, std::string_view path, std::string_view method,
                     const char* upload_data, size_t* upload_data_size, void** request_state);
    MHD_Result answer(MHD_Connection* connection, std::string_view path, std::string_view method,
                      const pending_request& pending);
    static MHD_Result queue(MHD_Connection* connection, std::shared_ptr<http_response> response);
    // Logs a failure of a request at a bounded rate, its text escaped.
    void log_failure(std::string_view method, std::string_view path, std::string_view what);

    const route_table& routes;
    // Clients cause these at will: malformed requests, refused connections,
    // failing requests.
    log_text::notice_throttle notices;
    log_text::notice_throttle failures;
    // Failed accepts: one line a second, whatever else is noticed.
    log_text::notice_throttle accept_failures;
    MHD_Daemon* daemon = nullptr;
    // The listening socket once quiesced (ours to close), or invalid.
    MHD_socket listening = MHD_INVALID_SOCKET;
    bool drained = false;
    // Set by drain: a request that arrives afterwards is not served.
    std::atomic<bool> stopping{false};
    // Requests begun and not yet answered (their reply not sent in full),
    // and those of them whose answer was begun.
    std::atomic<int> in_progress{0};
    std::atomic<int> answering{0};
};

}  // namespace httpserver::detail
