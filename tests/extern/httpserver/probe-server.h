#pragma once

// A webserver on a free loopback port whose one resource answers with its
// request's arguments as a JSON object, for tests of the server library.

#include <gtest/gtest.h>

#include <functional>
#include <httpserver.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test-support.h"

namespace kelvora::test {

class ProbeResource : public httpserver::http_resource {
public:
    using Behaviour = std::function<std::shared_ptr<httpserver::http_response>(const httpserver::http_request&)>;

    // Replaces the echo answer; set before the server starts.
    Behaviour behaviour;

    std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            methods.push_back(request.get_method());
        }
        if (behaviour) return behaviour(request);
        auto response = std::make_shared<httpserver::string_response>(nlohmann::json(request.get_args()).dump());
        response->with_header("X-Probe", "1");
        return response;
    }

    std::vector<std::string> Methods() const {
        std::lock_guard<std::mutex> lock(mutex);
        return methods;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> methods;
};

// Runs the blocking start on its own thread, as the daemon's main thread would.
class ServerRun {
public:
    explicit ServerRun(httpserver::webserver& server) : server(server) {
        thread = std::thread([this] { this->server.start(true); });
        EXPECT_TRUE(WaitUntil([this] { return this->server.is_running(); }, std::chrono::seconds(10)));
    }
    ~ServerRun() {
        server.stop();
        thread.join();
    }
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

private:
    httpserver::webserver& server;
    std::thread thread;
};

class ProbeServerTest : public ::testing::Test {
protected:
    const unsigned short port = FreePort();
    ProbeResource probe;
    httpserver::webserver server{httpserver::create_webserver(port)};

    void Register(const std::vector<std::string>& patterns) {
        for (const auto& pattern : patterns) ASSERT_TRUE(server.register_resource(pattern, &probe, false)) << pattern;
    }

    HttpResponse Get(const std::string& target) { return HttpRequest(port, "GET", target); }
};

}  // namespace kelvora::test
