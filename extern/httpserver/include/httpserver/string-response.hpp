#pragma once

#include <string>

#include "httpserver/export.hpp"
#include "httpserver/http-response.hpp"
#include "httpserver/http-utils.hpp"

namespace httpserver {

namespace detail {
class string_response_body;
}  // namespace detail

// An answer whose body is the given text, byte for byte.
class HTTPSERVER_API string_response : public http_response {
public:
    explicit string_response(std::string content = "", int response_code = http::http_utils::http_ok,
                             const std::string& content_type = http::http_utils::text_plain);
    ~string_response() override;

    std::string get_content() const override;

private:
    // The server sends the body from here, without a copy.
    friend class detail::string_response_body;
    std::string content;
};

}  // namespace httpserver
