#pragma once

#include <microhttpd.h>

#include <cstdarg>
#include <string>

#include "httpserver/http-response.hpp"
#include "listen-socket.h"
#include "route-table.h"

namespace httpserver::detail {

class pending_request;

// A running libmicrohttpd server on one internal thread without a pool:
// requests are served strictly one after another. Destruction stops it.
class mhd_daemon {
public:
    // Throws std::runtime_error when the server does not start.
    mhd_daemon(listen_socket& socket, unsigned int connection_timeout, const route_table& routes);
    ~mhd_daemon();
    mhd_daemon(const mhd_daemon&) = delete;
    mhd_daemon& operator=(const mhd_daemon&) = delete;

private:
    static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload_data, size_t* upload_data_size,
                                 void** request_state);
    static void on_completed(void* self, MHD_Connection* connection, void** request_state,
                             MHD_RequestTerminationCode code);
    static void on_log(void* self, const char* format, va_list arguments);

    MHD_Result serve(MHD_Connection* connection, const std::string& path, const std::string& method,
                     const char* upload_data, size_t* upload_data_size, void** request_state) const;
    MHD_Result answer(MHD_Connection* connection, const std::string& path, const std::string& method,
                      const pending_request& pending) const;
    static MHD_Result queue(MHD_Connection* connection, const http_response& response);

    const route_table& routes;
    MHD_Daemon* daemon = nullptr;
};

}  // namespace httpserver::detail
