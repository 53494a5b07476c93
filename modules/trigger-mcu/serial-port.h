#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

// Owns the descriptor of a serial port and closes it on destruction. Writes
// are serialised: several threads may write, and each text leaves whole.
class SerialPort {
public:
    explicit SerialPort(int descriptor) noexcept;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int Get() const { return fd; }
    // Gives the descriptor up to the caller, who closes it.
    int Release() noexcept;
    // Waits up to one second for a byte and reads it: 1, 0 on silence, or
    // -1 as read() gives it. The wait ends early, with 0, once `stop_fd`
    // (-1: none) is readable.
    ssize_t ReadByte(unsigned char& byte, int stop_fd = -1) const;
    // One write of the whole text; a short or failed write is not repeated.
    void Write(const std::string& text);

private:
    int fd;
    std::mutex write_mutex;
};
