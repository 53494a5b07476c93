/*
 * Opens a raw CAN socket bound to one named interface, with CAN FD frames enabled, and reads
 * waiting frames from it without blocking.
 */
#include "can-socket.h"

#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

CanSocket::CanSocket(const std::string& interface) {
    socket_fd = socket(AF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (socket_fd < 0) Fail("socket(AF_CAN)");
    try {
        const int on = 1;
        if (setsockopt(socket_fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0) Fail("CAN FD frames");
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        // if_nametoindex gives 0 for an unknown name, so the error names the interface.
        if (address.can_ifindex == 0) Fail(interface);
        if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind " + interface);
    } catch (...) {
        close(socket_fd);
        throw;
    }
}

CanSocket::~CanSocket() { close(socket_fd); }

int CanSocket::Receive(canfd_frame& frame, bool& fd_frame) {
    for (;;) {
        const ssize_t n = recv(socket_fd, &frame, sizeof frame, MSG_DONTWAIT);
        // The size of the read tells the two frame kinds apart: a full canfd_frame or a classic
        // can_frame. A read of any other size is dropped.
        if (n == CANFD_MTU || n == CAN_MTU) {
            fd_frame = n == CANFD_MTU;
            return 1;
        }
        if (n >= 0) continue;  // not a frame: skip it
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // The link goes down while its bit rate is changed; the capture goes on.
        if (errno == EINTR || errno == ENETDOWN) return 0;
        Fail("read");
    }
}
