#pragma once

#include <map>
#include <string>

#include "httpserver/export.hpp"

namespace httpserver {

// One request as a resource sees it. The arguments are the pieces of the
// route pattern, the query string and the fields of a url-encoded or
// multipart form body, all decoded.
class HTTPSERVER_API http_request {
public:
    http_request(std::string method, std::string path, std::map<std::string, std::string> args);

    const std::string& get_method() const;
    const std::string& get_path() const;
    const std::map<std::string, std::string>& get_args() const;

private:
    std::string method;
    std::string path;
    std::map<std::string, std::string> args;
};

}  // namespace httpserver
