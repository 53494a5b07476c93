#include "mhd-daemon.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

#include "httpserver/http-request.hpp"
#include "httpserver/http-utils.hpp"
#include "httpserver/string-response.hpp"
#include "pending-request.h"
#include "url-text.h"

namespace httpserver::detail {

namespace {

using http::http_utils;

MHD_Result collect_argument(void* args, MHD_ValueKind, const char* key, const char* value) {
    if (key != nullptr && *key != '\0')
        (*static_cast<std::map<std::string, std::string>*>(args))[key] = value == nullptr ? "" : value;
    return MHD_YES;
}

bool carries_form(MHD_Connection* connection, const std::string& method) {
    if (method != MHD_HTTP_METHOD_POST && method != MHD_HTTP_METHOD_PUT) return false;
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    return type != nullptr && is_form_type(type);
}

struct response_deleter {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};

}  // namespace

mhd_daemon::mhd_daemon(listen_socket& socket, unsigned int connection_timeout, const route_table& routes)
    : routes(routes) {
    // libmicrohttpd accepts connections close-on-exec itself, and from this
    // call on it owns the listening socket, also when it fails.
    const int fd = socket.release();
    daemon = MHD_start_daemon(MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                              &mhd_daemon::on_request, this, MHD_OPTION_EXTERNAL_LOGGER, &mhd_daemon::on_log, this,
                              MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, connection_timeout,
                              MHD_OPTION_NOTIFY_COMPLETED, &mhd_daemon::on_completed, this, MHD_OPTION_END);
    if (daemon == nullptr) throw std::runtime_error("the HTTP server did not start");
}

mhd_daemon::~mhd_daemon() { MHD_stop_daemon(daemon); }

MHD_Result mhd_daemon::on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                  const char*, const char* upload_data, size_t* upload_data_size,
                                  void** request_state) {
    // Nothing may unwind into the C library: a failure here drops the connection.
    try {
        return static_cast<const mhd_daemon*>(self)->serve(connection, url, method, upload_data, upload_data_size,
                                                           request_state);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("HTTP request {} {} failed: {}", method, url, e.what());
    } catch (...) {
        SPDLOG_ERROR("HTTP request {} {} failed", method, url);
    }
    return MHD_NO;
}

void mhd_daemon::on_completed(void*, MHD_Connection*, void** request_state, MHD_RequestTerminationCode) {
    delete static_cast<pending_request*>(*request_state);
    *request_state = nullptr;
}

void mhd_daemon::on_log(void*, const char* format, va_list arguments) {
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    std::string line(text.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    SPDLOG_WARN("HTTP server: {}", line);
}

MHD_Result mhd_daemon::serve(MHD_Connection* connection, const std::string& path, const std::string& method,
                             const char* upload_data, size_t* upload_data_size, void** request_state) const {
    auto* pending = static_cast<pending_request*>(*request_state);
    if (pending == nullptr) {
        *request_state = new pending_request(carries_form(connection, method));
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        pending->take(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    return answer(connection, path, method, *pending);
}

MHD_Result mhd_daemon::answer(MHD_Connection* connection, const std::string& path, const std::string& method,
                              const pending_request& pending) const {
    if (pending.too_large())
        return queue(connection,
                     string_response("Request Entity Too Large", http_utils::http_request_entity_too_large));
    std::map<std::string, std::string> args;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collect_argument, &args);
    if (pending.is_form()) parse_form(pending.body(), args);
    // The pieces of the route come last, so that they decide.
    http_resource* resource = routes.find(path, args);
    if (resource == nullptr) return queue(connection, string_response("Not Found", http_utils::http_not_found));
    std::shared_ptr<http_response> response;
    try {
        response = resource->render(http_request(method, path, std::move(args)));
    } catch (const std::exception& e) {
        SPDLOG_ERROR("HTTP {} {}: the resource failed: {}", method, path, e.what());
    } catch (...) {
        SPDLOG_ERROR("HTTP {} {}: the resource failed", method, path);
    }
    if (!response)
        return queue(connection, string_response("Internal Server Error", http_utils::http_internal_server_error));
    return queue(connection, *response);
}

MHD_Result mhd_daemon::queue(MHD_Connection* connection, const http_response& response) {
    std::string content = response.get_content();
    std::unique_ptr<MHD_Response, response_deleter> reply(
        MHD_create_response_from_buffer(content.size(), content.data(), MHD_RESPMEM_MUST_COPY));
    if (!reply) return MHD_NO;
    for (const auto& [name, value] : response.get_headers())
        if (MHD_add_response_header(reply.get(), name.c_str(), value.c_str()) != MHD_YES)
            SPDLOG_WARN("HTTP header {} not sent", name);
    return MHD_queue_response(connection, static_cast<unsigned int>(response.get_response_code()), reply.get());
}

}  // namespace httpserver::detail
