#pragma once

#include <map>
#include <string>

#include "httpserver/export.hpp"

namespace httpserver {

// Status and header table of an answer; subclasses supply the body.
class HTTPSERVER_API http_response {
public:
    http_response(int response_code, const std::string& content_type);
    virtual ~http_response();

    int get_response_code() const;
    // Sets one header, replacing an earlier value of the same name.
    http_response& with_header(const std::string& key, const std::string& value);
    std::string get_header(const std::string& key) const;
    const std::map<std::string, std::string>& get_headers() const;
    virtual std::string get_content() const;

private:
    int response_code;
    std::map<std::string, std::string> headers;
};

}  // namespace httpserver
