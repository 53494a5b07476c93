/*
 * Opens a nonblocking IPv4 TCP socket, then binds and listens on it for a port. A failing step
 * becomes a std::system_error that names the port. release hands the descriptor to its next owner,
 * so the destructor no longer closes it.
 */
#include "listen-socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace httpserver::detail {

namespace {

[[noreturn]] void fail(const std::string& what, uint16_t port) {
    // errno is read here, so the message carries the error of the call that failed just before.
    throw std::system_error(errno, std::generic_category(), what + " port " + std::to_string(port));
}

}  // namespace

listen_socket::listen_socket(uint16_t port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd < 0) fail("socket for", port);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        // close may change errno, so the error of the failed call is saved and put back before
        // fail reads it.
        const int error = errno;
        close(fd);
        errno = error;
        fail("cannot listen on", port);
    }
}

listen_socket::~listen_socket() {
    // The descriptor is -1 after release, so a descriptor that was handed over is never closed
    // twice.
    if (fd >= 0) close(fd);
}

int listen_socket::release() {
    const int released = fd;
    fd = -1;
    return released;
}

}  // namespace httpserver::detail
