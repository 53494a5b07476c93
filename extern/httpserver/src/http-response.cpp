/*
 * Keeps an answer's status code and its headers in a map, by name. The base class gives an empty
 * body, which a derived answer such as string_response replaces by overriding get_content.
 */
#include "httpserver/http-response.hpp"

namespace httpserver {

http_response::http_response(int response_code, const std::string& content_type) : response_code(response_code) {
    // Every answer starts with a Content-Type header, and with_header on the same key replaces it.
    headers["Content-Type"] = content_type;
}

http_response::~http_response() = default;

int http_response::get_response_code() const { return response_code; }

// Returns the answer itself, so that header calls can be chained.
http_response& http_response::with_header(const std::string& key, const std::string& value) {
    headers[key] = value;
    return *this;
}

std::string http_response::get_header(const std::string& key) const {
    const auto found = headers.find(key);
    // A missing header reads as an empty string, the same as a header set to empty.
    return found == headers.end() ? std::string() : found->second;
}

const std::map<std::string, std::string>& http_response::get_headers() const { return headers; }

std::string http_response::get_content() const { return std::string(); }

}  // namespace httpserver
