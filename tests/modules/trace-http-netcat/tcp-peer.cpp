/*
 * Implements the single-connection loopback TCP server used by the netcat tests. The constructor
 * binds to port 0, so the kernel picks a free port, reads that port back with getsockname and
 * starts Serve on its own thread. Serve accepts one connection, sends the payload after the delay,
 * holds the socket until shutdown if asked, then closes it. The flags stop, connected and closed
 * are shared under one mutex and announced through the condition variable changed, which the
 * waiting methods sleep on.
 */
#include "tcp-peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

TcpPeer::TcpPeer(const std::string& address, std::string bytes, std::chrono::milliseconds send_delay, bool hold)
    : payload(std::move(bytes)), delay(send_delay), hold_open(hold) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    socklen_t length = sizeof where;
    // If any step fails, the socket is closed and the constructor throws, so no thread is started;
    // the destructor does not run for a throwing constructor.
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        listen(listen_fd, 1) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        if (listen_fd >= 0) close(listen_fd);
        throw std::runtime_error("cannot listen on " + address);
    }
    listen_port = ntohs(where.sin_port);
    // Started last, once listen_fd and listen_port are set, because Serve reads listen_fd.
    server = std::thread(&TcpPeer::Serve, this);
}

TcpPeer::~TcpPeer() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stop is set under the mutex, so a Serve thread waiting in Stopping cannot miss it
        // between its check and its sleep.
        stop = true;
    }
    changed.notify_all();
    server.join();
    // Closed only after join, because Serve polls and accepts on listen_fd until it returns.
    close(listen_fd);
}

bool TcpPeer::WaitForConnection(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return connected; });
}

bool TcpPeer::WaitForClose(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return closed; });
}

bool TcpPeer::Stopping(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked first, so the call returns true at once if stop is already set; a
    // zero pause makes it a plain check.
    return changed.wait_for(lock, pause, [this] { return stop; });
}

void TcpPeer::Serve() {
    int fd = -1;
    while (fd < 0) {
        pollfd ready{listen_fd, POLLIN, 0};
        // The 50ms poll timeout keeps the loop from blocking in accept, so a stop is noticed
        // within about 50ms even if no client ever connects.
        if (poll(&ready, 1, 50) > 0) fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && Stopping(std::chrono::milliseconds(0))) return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = true;
    }
    changed.notify_all();
    // The delay is an interruptible wait: if the destructor sets stop during it, nothing is sent.
    if (!Stopping(delay)) {
        for (size_t sent = 0; sent < payload.size();) {
            // send may write less than asked, so the loop resumes at sent. MSG_NOSIGNAL makes a
            // closed connection return an error instead of raising SIGPIPE, and any error or zero
            // ends sending.
            const ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Waits up to an hour, ending as soon as the destructor sets stop.
        if (hold_open) Stopping(std::chrono::hours(1));
    }
    close(fd);
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    changed.notify_all();
}
