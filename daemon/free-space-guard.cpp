#include "free-space-guard.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "destinations.h"

namespace fs = std::filesystem;

namespace {

struct PipeCloser {
    void operator()(FILE* stream) const { pclose(stream); }
};

// The names the appliance writes go into the command as they are; any other
// name is quoted so that the shell never interprets it.
std::string ShellWord(const std::string& path) {
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,=@%", c) != nullptr;
    });
    if (plain) return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The oldest entry that ls lists in `dir`, without its line feed; empty
// when it lists none.
std::string OldestEntry(const std::string& dir) {
    const std::string command = "ls -St1 " + ShellWord(dir) + " | tail -n 1";
    std::string line = RunCommand(command.c_str());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Only a plain name of the listed folder may be removed: no dot-name, no
// path that could lead out of it.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

std::string RunCommand(const char* command) {
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command, "r"));
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::array<char, 128> buffer{};
    std::string output;
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) output += buffer.data();
    return output;
}

bool RemoveOldestTrace() {
    const std::string dir = TRACE_DESTINATION;
    if (!fs::is_directory(dir)) return true;
    const std::string name = OldestEntry(dir);
    if (name.empty()) return true;
    if (!IsPlainName(name)) {
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Free-space guard skips {}{}", dir, name);
        return true;
    }
    std::string target = dir + name;
    // A link counts as a file: its target may lie outside the trace directory.
    if (fs::symlink_status(target).type() == fs::file_type::directory) {
        const std::string inner = OldestEntry(target);
        if (!inner.empty() && !IsPlainName(inner)) {
            SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Free-space guard skips {}/{}", target, inner);
            return true;
        }
        if (!inner.empty()) target += "/" + inner;
    }
    // An entry that vanished meanwhile freed nothing.
    return !fs::remove(target);
}

void WatchFreeSpace(const SpaceQuery& available, const IntervalWait& wait) {
    for (;;) {
        // Without a removal the next check waits, so a short volume with
        // nothing to remove does not start shells without pause.
        bool pause = true;
        try {
            if (available() < kFreeSpaceFloor) pause = RemoveOldestTrace();
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Free-space guard: {}", error.what());
        }
        if (pause && !wait(kFreeSpaceInterval)) return;
    }
}

void WatchFreeSpace() {
    WatchFreeSpace([] { return fs::space(TRACE_DESTINATION).available; },
                   [](std::chrono::seconds interval) {
                       std::this_thread::sleep_for(interval);
                       return true;
                   });
}
