#pragma once

#include <memory>

#include "httpserver/export.hpp"
#include "httpserver/http-request.hpp"
#include "httpserver/http-response.hpp"

namespace httpserver {

// What a registered route leads to. Every HTTP method ends in `render`.
// An exception or a null answer from `render` becomes the server's own
// "Internal Server Error" answer.
class HTTPSERVER_API http_resource {
public:
    virtual ~http_resource();
    virtual std::shared_ptr<http_response> render(const http_request& request) = 0;

protected:
    http_resource() = default;
    http_resource(const http_resource&) = default;
    http_resource& operator=(const http_resource&) = default;
};

}  // namespace httpserver
