#include "serial-port.h"

#include <poll.h>
#include <unistd.h>

SerialPort::SerialPort(int descriptor) noexcept : fd(descriptor) {}

SerialPort::~SerialPort() {
    if (fd >= 0) close(fd);
}

int SerialPort::Release() noexcept {
    const int descriptor = fd;
    fd = -1;
    return descriptor;
}

ssize_t SerialPort::ReadByte(unsigned char& byte, int stop_fd) const {
    // The port is non-blocking: a read waits here for the one-second read
    // time-out, and never queues behind another process reading the port.
    // A negative stop_fd is skipped.
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int polled = poll(ready, 2, 1000);
    if (polled <= 0) return polled;
    if (ready[1].revents != 0) return 0;
    return read(fd, &byte, 1);
}

void SerialPort::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(write_mutex);
    // Nothing to do about a board that does not take the bytes: the next
    // keep-alive tries again.
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}
