/*
 * Routes capture output to one log file behind a mutex that guards the file, its path and the last
 * failure. Follow and Switch name the file, Restart and NoFile drop it, and Write opens it
 * whenever it is closed, so a Close or a failed write leads to a reopen at the next chunk. Failed
 * logs only the first failure of an episode, and the next successful write clears it.
 */
#include "log-writer.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "log-text.h"

namespace {

std::string Reason(const std::string& what, const std::string& path, int code) {
    return what + " " + path + ": " + std::generic_category().message(code);
}

}  // namespace

void LogWriter::Restart() {
    std::lock_guard<std::mutex> lock(mutex);
    file.Close();
    path.clear();
    error.clear();
}

void LogWriter::Follow(const std::string& next) {
    std::lock_guard<std::mutex> lock(mutex);
    file.Close();
    path = next;
    if (const int code = file.Open(path); code != 0) Failed(Reason("cannot open", path, code));
}

void LogWriter::NoFile(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex);
    file.Close();
    path.clear();
    Failed(reason);
}

bool LogWriter::HasFile() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !path.empty();
}

void LogWriter::Write(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    // Empty after Restart or NoFile: chunks are dropped without recording any failure.
    if (path.empty()) return;
    if (!file.IsOpen()) {
        if (const int code = file.Open(path); code != 0) return Failed(Reason("cannot open", path, code));
    }
    if (const int code = file.Write(data, size); code != 0) {
        // Reopened at the next chunk: a file removed meanwhile is made anew.
        file.Close();
        return Failed(Reason("cannot write", path, code));
    }
    if (!error.empty()) {
        SPDLOG_LOGGER_INFO(spdlog::default_logger(), "trace log {} written again", log_text::printable(path));
        error.clear();
    }
}

int LogWriter::Switch(const std::string& next) {
    LogFile opened;
    // Opened before the lock is taken. The move assignment then closes the old descriptor, and a
    // failed open leaves file, path and error as they were.
    if (const int code = opened.Open(next); code != 0) return code;
    std::lock_guard<std::mutex> lock(mutex);
    file = std::move(opened);
    path = next;
    return 0;
}

void LogWriter::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    file.Close();
}

std::string LogWriter::Error() const {
    std::lock_guard<std::mutex> lock(mutex);
    return error;
}

// Every caller already holds mutex.
void LogWriter::Failed(const std::string& reason) {
    // One line per failure episode: a full volume fails every chunk.
    if (error.empty()) SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "{}", log_text::printable(reason));
    error = reason;
}
