/*
 * Holds one request's method, decoded path and merged arguments, moved in once at construction and
 * then read back by reference for as long as the request lives.
 */
#include "httpserver/http-request.hpp"

#include <utility>

namespace httpserver {

http_request::http_request(std::string method, std::string path, std::map<std::string, std::string> args)
    : method(std::move(method)), path(std::move(path)), args(std::move(args)) {}

const std::string& http_request::get_method() const { return method; }

const std::string& http_request::get_path() const { return path; }

const std::map<std::string, std::string>& http_request::get_args() const { return args; }

}  // namespace httpserver
