#pragma once

namespace httpserver::http {

// Status codes and content types that answers use.
class http_utils {
public:
    static constexpr int http_ok = 200;
    static constexpr int http_bad_request = 400;
    static constexpr int http_not_found = 404;
    static constexpr int http_request_entity_too_large = 413;
    static constexpr int http_internal_server_error = 500;

    static constexpr const char* text_plain = "text/plain";
};

}  // namespace httpserver::http
