#pragma once

#include <httpserver.hpp>
#include <memory>

class API;

// The one resource behind every route: hands the request's arguments to the
// dispatcher and answers with its text, whatever the HTTP method.
class LibHTTPServerHandler : public httpserver::http_resource {
public:
    explicit LibHTTPServerHandler(API& api);

    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;

private:
    API& api;
};
