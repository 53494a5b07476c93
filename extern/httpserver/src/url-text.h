#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver::detail {

// Decodes %XX sequences; an invalid sequence stays as it was. With
// `plus_is_space`, '+' becomes ' ' as in form bodies.
std::string url_decode(std::string_view text, bool plus_is_space);

// The non-empty pieces of a path between slashes: "//a/b/" gives a, b.
// They point into `path`.
std::vector<std::string_view> split_path(std::string_view path);

// Adds the fields of an application/x-www-form-urlencoded body to `args`;
// a later field replaces an earlier one of the same name.
void parse_form(std::string_view body, std::map<std::string, std::string>& args);

enum class form_kind { none, url_encoded, multipart };

// The kind of form that a Content-Type value names.
form_kind form_type(std::string_view content_type);

}  // namespace httpserver::detail
