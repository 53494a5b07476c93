#pragma once

#include <cstdint>

namespace httpserver::detail {

// A TCP socket listening on every IPv4 address of the port. It is
// close-on-exec, so programs started later never hold the port, and it
// reuses the address, so a restarted server listens again at once.
class listen_socket {
public:
    // Throws std::system_error when the port cannot be served.
    explicit listen_socket(uint16_t port);
    ~listen_socket();
    listen_socket(const listen_socket&) = delete;
    listen_socket& operator=(const listen_socket&) = delete;

    // Hands the descriptor over; the caller closes it from then on.
    int release();

private:
    int fd;
};

}  // namespace httpserver::detail
