#pragma once

#include <cstddef>
#include <string>

#include "export.h"

// One file opened for appending, through a plain descriptor, so that every
// failure comes back as the system's error number and nothing waits in a
// user-space buffer. Closes itself.
class KELVORA_API LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(LogFile&& other) noexcept;
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates the file when missing; 0 or the error number.
    int Open(const std::string& path);
    // Writes all of `data`; 0 or the error number of the write that failed.
    int Write(const char* data, size_t size);
    // 0 or the error number of the close.
    int Close();
    bool IsOpen() const { return fd >= 0; }

private:
    int fd = -1;
};
