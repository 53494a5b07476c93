#pragma once

#include <cstdint>

#include "httpserver/export.hpp"

namespace httpserver {

// Settings of a webserver: the port; everything else keeps its default.
class HTTPSERVER_API create_webserver {
public:
    explicit create_webserver(uint16_t port) : port(port) {}

    uint16_t get_port() const { return port; }
    // An idle connection is closed after this many seconds.
    unsigned int get_connection_timeout() const { return connection_timeout; }

private:
    uint16_t port;
    unsigned int connection_timeout = 180;
};

}  // namespace httpserver
