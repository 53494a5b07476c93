#include "log-file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

LogFile::~LogFile() { Close(); }

LogFile::LogFile(LogFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

int LogFile::Open(const std::string& path) {
    Close();
    // The capture tools' children must not inherit the log.
    const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (opened < 0) return errno;
    fd = opened;
    return 0;
}

int LogFile::Write(const char* data, size_t size) {
    if (fd < 0) return EBADF;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A full volume can take part of a chunk; the next write names the reason.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int LogFile::Close() {
    if (fd < 0) return 0;
    const int result = close(std::exchange(fd, -1));
    return result == 0 || errno == EINTR ? 0 : errno;
}
