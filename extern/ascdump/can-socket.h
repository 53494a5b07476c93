#pragma once

#include <linux/can.h>

#include <string>

// A raw SocketCAN socket bound to one interface, CAN FD frames enabled.
// The constructor throws std::system_error when the kernel refuses.
class CanSocket {
public:
    explicit CanSocket(const std::string& interface);
    ~CanSocket();
    CanSocket(const CanSocket&) = delete;
    CanSocket& operator=(const CanSocket&) = delete;

    int fd() const { return socket_fd; }
    // Reads one waiting frame without blocking: 1 with a frame, 0 when none
    // waits; throws std::system_error on a failed read.
    int Receive(canfd_frame& frame, bool& fd_frame);

private:
    int socket_fd = -1;
};
