/*
 * Builds a text answer whose body is moved in at construction. get_content returns a copy, while
 * the server reads the stored string directly.
 */
#include "httpserver/string-response.hpp"

#include <utility>

namespace httpserver {

string_response::string_response(std::string content, int response_code, const std::string& content_type)
    : http_response(response_code, content_type), content(std::move(content)) {}

string_response::~string_response() = default;

std::string string_response::get_content() const { return content; }

}  // namespace httpserver
