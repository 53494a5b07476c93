/*
 * Turns each HTTP request into a string map of its arguments, passes it to the API dispatcher, and
 * returns the reply text as a 200 plain-text response that any origin may read.
 */
#include "lib-http-server-handler.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "api.h"

LibHTTPServerHandler::LibHTTPServerHandler(API& api) : api(api) {}

std::shared_ptr<httpserver::http_response> LibHTTPServerHandler::render(const httpserver::http_request& request) {
    std::unordered_map<std::string, std::string> arguments;
    for (const auto& [name, value] : request.get_args()) arguments[name] = value;
    std::string reply = api.Handler(arguments);
    auto response = std::make_shared<httpserver::string_response>(
        std::move(reply), httpserver::http::http_utils::http_ok, httpserver::http::http_utils::text_plain);
    response->with_header("Access-Control-Allow-Origin", "*");
    return response;
}
