#pragma once

#include <cstdint>

#include "httpserver/export.hpp"

namespace httpserver {

// Settings of a webserver: the port; everything else keeps its default
// unless set here.
class HTTPSERVER_API create_webserver {
public:
    explicit create_webserver(uint16_t port) : port(port) {}

    // At most this many connections at once (0: the library's default).
    // Connections beyond it wait in the listen queue until a place frees.
    create_webserver& max_connections(unsigned int count) {
        connection_limit = count;
        return *this;
    }
    // At most this many connections at once from one client address (0: no
    // limit). A connection beyond it is closed at once.
    create_webserver& per_IP_connection_limit(unsigned int count) {
        per_ip_limit = count;
        return *this;
    }

    uint16_t get_port() const { return port; }
    // A connection that has sent and received nothing for this many seconds
    // is closed; any byte counts as activity.
    unsigned int get_connection_timeout() const { return connection_timeout; }
    unsigned int get_max_connections() const { return connection_limit; }
    unsigned int get_per_IP_connection_limit() const { return per_ip_limit; }

private:
    uint16_t port;
    unsigned int connection_timeout = 180;
    unsigned int connection_limit = 0;
    unsigned int per_ip_limit = 0;
};

}  // namespace httpserver
