#include "serial-port.h"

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

ssize_t SerialPort::ReadByte(unsigned char& byte) const { return read(fd, &byte, 1); }

void SerialPort::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(write_mutex);
    // Nothing to do about a board that does not take the bytes: the next
    // keep-alive tries again.
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}
