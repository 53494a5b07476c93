/*
 * Opens up to count TCP connections from an IPv4 source address to a loopback port and keeps those
 * that connect. Later it counts how many of them the server has left open.
 */
#include "client-connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kelvora::test {

ClientConnections::ClientConnections(const std::string& source, unsigned short port, int count) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source must be a dotted IPv4 address; its port stays 0, so each socket gets its own
    // ephemeral port.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) throw std::invalid_argument(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket: out of descriptors?");
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            // A socket that fails to bind or connect is dropped without an error, so Connected can
            // return less than count.
            continue;
        }
        fds.push_back(fd);
    }
}

ClientConnections::~ClientConnections() {
    for (const int fd : fds) close(fd);
}

int ClientConnections::Connected() const { return static_cast<int>(fds.size()); }

int ClientConnections::StillOpen(std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    int open = 0;
    for (const int fd : fds) {
        // A closed connection reads end of file (or an error) at once.
        pollfd p{fd, POLLIN, 0};
        char byte;
        // Nothing to read means the connection is still open. When it is readable, a peeked byte
        // means pending data, while end of file (0) or an error (-1) counts as closed.
        if (poll(&p, 1, 0) == 0 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++open;
    }
    return open;
}

}  // namespace kelvora::test
