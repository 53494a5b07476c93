#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "export.h"
#include "log-file.h"

// The log file a capture's output goes to. A failure to open or write it
// is logged once, naming the file and the system's reason, and stays
// readable through Error() until a chunk is written again. A chunk after a
// failure reopens the file for appending first, so a recording resumes on
// its own once the volume takes data again. Calls may come from any thread.
class KELVORA_API LogWriter {
public:
    LogWriter() = default;
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // A new capture: closes the current file and forgets its failure.
    void Restart();
    // Writes to `path` from now on (opened for appending).
    void Follow(const std::string& path);
    // No file could be named (for example its folder could not be made):
    // chunks are dropped until Follow names one.
    void NoFile(const std::string& reason);
    bool HasFile() const;
    void Write(const char* data, size_t size);
    // Rotation: opens `path` first and closes the current file only once
    // that worked. 0, or the error number with the current file kept.
    int Switch(const std::string& path);
    void Close();
    // What fails just now, or empty.
    std::string Error() const;

private:
    void Failed(const std::string& reason);

    mutable std::mutex mutex;
    LogFile file;
    std::string path;
    std::string error;
};
