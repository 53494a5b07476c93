/*
 * Listens on a kernel-chosen loopback port, takes one connection within a deadline and writes the
 * given bytes to it until all are sent. The constructor either leaves a listening socket or
 * throws. Accept must succeed before Send, since Send writes to the accepted descriptor. The
 * destructor closes the connection, if one was accepted, and the listener.
 */
#include "tcp-peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvora::test {

TcpPeer::TcpPeer() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port asks bind for any free port, and getsockname then reads back which port
    // was chosen.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        throw std::runtime_error("cannot listen on loopback");
    }
    listen_port = ntohs(address.sin_port);
}

TcpPeer::~TcpPeer() {
    if (connection >= 0) close(connection);
    close(listener);
}

bool TcpPeer::Accept(std::chrono::milliseconds timeout) {
    pollfd ready{listener, POLLIN, 0};
    // poll returns 1 only when a connection is waiting; a timeout (0) or an error (-1) returns
    // false without accepting.
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return connection >= 0;
}

void TcpPeer::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away an error return instead of SIGPIPE; partial
        // sends loop until every byte is written.
        const ssize_t n = send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send to the capture failed");
        done += static_cast<size_t>(n);
    }
}

}  // namespace kelvora::test
