#include "mhd-daemon.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "httpserver/http-request.hpp"
#include "httpserver/http-utils.hpp"
#include "httpserver/string-response.hpp"
#include "log-text.h"
#include "pending-request.h"
#include "url-text.h"

namespace httpserver::detail {

namespace {

using http::http_utils;

// Paths and query arguments are kept as sent: a path is split at its
// slashes before its pieces are decoded, and a decoded NUL must not end a
// word early.
size_t keep_encoded(void*, MHD_Connection*, char* text) { return std::strlen(text); }

MHD_Result collect_argument(void* args, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                            size_t value_size) {
    // The library has already made '+' a space.
    std::string name = url_decode(std::string_view(key, key_size), false);
    if (!name.empty())
        (*static_cast<std::map<std::string, std::string>*>(args))[std::move(name)] =
            value == nullptr ? std::string() : url_decode(std::string_view(value, value_size), false);
    return MHD_YES;
}

struct response_deleter {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};

// Keeps an answer's body alive until libmicrohttpd has sent it, so the text
// goes out without a copy.
struct sent_body {
    std::shared_ptr<http_response> response;
    std::string copy;  // for answers whose body is no string of their own
    static void release(void* body) { delete static_cast<sent_body*>(body); }
};

// The texts that begin the library's notices of a failed accept.
constexpr std::string_view kAcceptFailed = "Error accepting connection";
constexpr std::string_view kResourceLimit = "Hit process or system resource limit";

std::string left_out_note(unsigned long count) {
    return count == 0 ? std::string() : " (" + std::to_string(count) + " more left out)";
}

}  // namespace

class string_response_body {
public:
    static const std::string& of(const string_response& response) { return response.content; }
};

mhd_daemon::mhd_daemon(listen_socket& socket, const create_webserver& params, const route_table& routes)
    : routes(routes) {
    // libmicrohttpd accepts connections close-on-exec itself, and from this
    // call on it owns the listening socket, also when it fails.
    const int fd = socket.release();
    // A limit of 0 keeps the library's own.
    const unsigned int connection_limit = params.get_max_connections();
    daemon = MHD_start_daemon(
        MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &mhd_daemon::on_request,
        this, MHD_OPTION_EXTERNAL_LOGGER, &mhd_daemon::on_log, this, MHD_OPTION_UNESCAPE_CALLBACK, &keep_encoded,
        nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, params.get_connection_timeout(),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, params.get_per_IP_connection_limit(), MHD_OPTION_NOTIFY_COMPLETED,
        &mhd_daemon::on_completed, this, connection_limit != 0 ? MHD_OPTION_CONNECTION_LIMIT : MHD_OPTION_END,
        connection_limit, MHD_OPTION_END);
    if (daemon == nullptr) throw std::runtime_error("the HTTP server did not start");
}

mhd_daemon::~mhd_daemon() {
    if (!drained) drain(kDrainLimit);
    MHD_stop_daemon(daemon);
    // Once quiesced, the listening socket is ours to close.
    if (listening != MHD_INVALID_SOCKET) close(listening);
    // What the throttles held back is at least counted.
    if (const unsigned long count = notices.take_left_out() + accept_failures.take_left_out(); count != 0)
        SPDLOG_WARN("HTTP server: {} notices left out", count);
    if (const unsigned long count = failures.take_left_out(); count != 0)
        SPDLOG_ERROR("HTTP server: {} failed requests left out", count);
}

void mhd_daemon::drain(std::chrono::milliseconds limit) {
    if (drained) return;
    drained = true;
    // A stop drops the replies it finds queued: the requests in progress
    // are answered first, while no new one is taken.
    stopping = true;
    listening = MHD_quiesce_daemon(daemon);
    // A client that holds its request unfinished holds the stop only
    // briefly.
    const auto now = std::chrono::steady_clock::now();
    const auto until = now + limit;
    const auto receiving_until = now + std::min(limit, kDrainLimit);
    for (;;) {
        const auto at = std::chrono::steady_clock::now();
        const bool waits = (answering.load() > 0 && at < until) || (in_progress.load() > 0 && at < receiving_until);
        if (!waits) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

MHD_Result mhd_daemon::on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                  const char*, const char* upload_data, size_t* upload_data_size,
                                  void** request_state) {
    auto* server = static_cast<mhd_daemon*>(self);
    // Nothing may unwind into the C library: a failure here drops the connection.
    try {
        return server->serve(connection, url, method, upload_data, upload_data_size, request_state);
    } catch (const std::exception& e) {
        server->log_failure(method, url, e.what());
    } catch (...) {
        server->log_failure(method, url, "unknown exception");
    }
    return MHD_NO;
}

void mhd_daemon::on_completed(void* self, MHD_Connection*, void** request_state, MHD_RequestTerminationCode) {
    if (*request_state == nullptr) return;
    auto* pending = static_cast<pending_request*>(*request_state);
    auto* server = static_cast<mhd_daemon*>(self);
    if (pending->answering()) --server->answering;
    --server->in_progress;
    delete pending;
    *request_state = nullptr;
}

void mhd_daemon::on_log(void* self, const char* format, va_list arguments) {
    auto* server = static_cast<mhd_daemon*>(self);
    const std::string_view notice(format);
    const bool accept_failed = notice.rfind(kAcceptFailed, 0) == 0;
    // The library tries again at once when it holds no connection: out of
    // descriptors, it would spin on the listening socket. This thread has
    // nothing else to do then, so it waits before the next try.
    if (accept_failed) std::this_thread::sleep_for(kAcceptBackOff);
    const bool out_of_resources = accept_failed || notice.rfind(kResourceLimit, 0) == 0;
    const auto admitted = out_of_resources ? server->accept_failures.admit() : server->notices.admit();
    if (!admitted) return;
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), format, arguments);
    std::string_view line(text.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    SPDLOG_WARN("HTTP server: {}{}", log_text::printable(line), left_out_note(*admitted));
}

void mhd_daemon::log_failure(std::string_view method, std::string_view path, std::string_view what) {
    const auto admitted = failures.admit();
    if (!admitted) return;
    SPDLOG_ERROR("HTTP {} {} failed: {}{}", log_text::printable(method), log_text::printable(path),
                 log_text::printable(what), left_out_note(*admitted));
}

MHD_Result mhd_daemon::serve(MHD_Connection* connection, std::string_view path, std::string_view method,
                             const char* upload_data, size_t* upload_data_size, void** request_state) {
    auto* pending = static_cast<pending_request*>(*request_state);
    if (pending == nullptr) {
        // Stopping: a new request, also on a kept-alive connection, ends
        // that connection unanswered.
        if (stopping) return MHD_NO;
        *request_state = new pending_request(connection);
        ++in_progress;
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        pending->take(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (!pending->answering()) ++answering;
    pending->finish();
    return answer(connection, path, method, *pending);
}

MHD_Result mhd_daemon::answer(MHD_Connection* connection, std::string_view path, std::string_view method,
                              const pending_request& pending) {
    if (pending.too_large())
        return queue(connection, std::make_shared<string_response>("Request Entity Too Large",
                                                                   http_utils::http_request_entity_too_large));
    if (pending.malformed())
        return queue(connection, std::make_shared<string_response>("Bad Request", http_utils::http_bad_request));
    std::map<std::string, std::string> args;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &collect_argument, &args);
    for (const auto& [name, value] : pending.fields()) args[name] = value;
    // The pieces of the route come last, so that they decide.
    http_resource* resource = routes.find(path, args);
    if (resource == nullptr)
        return queue(connection, std::make_shared<string_response>("Not Found", http_utils::http_not_found));
    const std::string decoded = url_decode(path, false);
    std::shared_ptr<http_response> response;
    try {
        response = resource->render(http_request(std::string(method), decoded, std::move(args)));
    } catch (const std::exception& e) {
        log_failure(method, decoded, e.what());
    } catch (...) {
        log_failure(method, decoded, "unknown exception");
    }
    if (!response)
        return queue(connection, std::make_shared<string_response>("Internal Server Error",
                                                                   http_utils::http_internal_server_error));
    return queue(connection, std::move(response));
}

MHD_Result mhd_daemon::queue(MHD_Connection* connection, std::shared_ptr<http_response> response) {
    auto body = std::make_unique<sent_body>();
    const std::string* text = nullptr;
    if (const auto* plain = dynamic_cast<const string_response*>(response.get())) {
        text = &string_response_body::of(*plain);
    } else {
        body->copy = response->get_content();
        text = &body->copy;
    }
    const unsigned int status = static_cast<unsigned int>(response->get_response_code());
    const auto& headers = response->get_headers();
    body->response = std::move(response);
    std::unique_ptr<MHD_Response, response_deleter> reply(MHD_create_response_from_buffer_with_free_callback_cls(
        text->size(), const_cast<char*>(text->data()), &sent_body::release, body.get()));
    if (!reply) return MHD_NO;
    body.release();  // the reply frees it now
    for (const auto& [name, value] : headers)
        if (MHD_add_response_header(reply.get(), name.c_str(), value.c_str()) != MHD_YES)
            SPDLOG_WARN("HTTP header {} not sent", log_text::printable(name));
    return MHD_queue_response(connection, status, reply.get());
}

}  // namespace httpserver::detail
