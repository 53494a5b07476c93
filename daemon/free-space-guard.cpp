#include "free-space-guard.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "destinations.h"
#include "log-text.h"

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

// The entries that ls lists in `dir`, oldest first. ls sorts by
// modification time, newest first (-t after -S decides).
std::vector<std::string> EntriesOldestFirst(const std::string& dir) {
    const std::string command = "ls -St1 " + ShellWord(dir);
    std::istringstream listing(RunCommand(command.c_str()));
    std::vector<std::string> names;
    for (std::string line; std::getline(listing, line);) names.push_back(line);
    std::reverse(names.begin(), names.end());
    return names;
}

// Only a plain name of the listed folder may be removed: no dot-name, no
// path that could lead out of it.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

std::string Normal(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// True when `path` is gone now; `held` gets what a file held on the volume
// (a folder or a link holds nothing that could stay in use). A failure is
// reported, and the guard goes on with the next entry.
bool Remove(const std::string& path, std::uintmax_t& held) {
    struct stat info {};
    const bool file = lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    std::error_code failed;
    if (fs::remove(path, failed)) {
        held = file ? static_cast<std::uintmax_t>(info.st_blocks) * 512 : 0;
        return true;
    }
    // A folder that holds what the guard leaves alone (dot-files, a folder
    // with content) is no fault, and would be met again at every pass.
    if (failed == std::errc::directory_not_empty)
        SPDLOG_LOGGER_DEBUG(spdlog::default_logger(), "Free-space guard passes over {}: not empty",
                            log_text::printable(path));
    else if (failed)
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Free-space guard cannot remove {}: {}", log_text::printable(path),
                           failed.message());
    return false;
}

// Removes the oldest file of a date folder that may go, or the folder when
// ls lists nothing in it. The folder keeps its modification time, so the
// oldest day stays the oldest until it is empty.
bool RemoveOldestIn(const std::string& folder, const std::set<std::string>& busy, std::uintmax_t& held) {
    const auto names = EntriesOldestFirst(folder);
    if (names.empty()) return Remove(folder, held);
    std::error_code unknown;
    const auto modified = fs::last_write_time(folder, unknown);
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        if (!IsPlainName(name) || busy.count(Normal(path)) != 0) continue;
        if (!Remove(path, held)) continue;
        std::error_code ignored;
        if (!unknown) fs::last_write_time(folder, modified, ignored);
        return true;
    }
    return false;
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

bool RemoveOldestTrace(const FilesInUse& in_use, std::uintmax_t* held) {
    const std::string dir = TRACE_DESTINATION;
    std::error_code missing;
    if (!fs::is_directory(dir, missing)) return true;
    const auto names = EntriesOldestFirst(dir);
    // Asked after the listing: a file that an archiver made just before it
    // is known as in use.
    std::set<std::string> busy;
    if (in_use)
        for (const auto& path : in_use()) busy.insert(Normal(path));
    std::uintmax_t removed = 0;
    if (held != nullptr) *held = 0;
    for (const auto& name : names) {
        if (!IsPlainName(name)) continue;
        const std::string path = dir + name;
        // A link counts as a file: its target may lie outside the trace directory.
        std::error_code gone;
        const bool folder = fs::symlink_status(path, gone).type() == fs::file_type::directory;
        if (folder ? RemoveOldestIn(path, busy, removed) : busy.count(Normal(path)) == 0 && Remove(path, removed)) {
            if (held != nullptr) *held = removed;
            return false;
        }
    }
    return true;
}

void WatchFreeSpace(const SpaceQuery& available, const IntervalWait& wait, const FilesInUse& in_use) {
    // Available space before the last removal of a file that held data.
    std::optional<std::uintmax_t> before_removal;
    for (;;) {
        // Without a removal the next check waits, so a short volume with
        // nothing to remove does not start shells without pause.
        bool pause = true;
        try {
            const std::optional<std::uintmax_t> before = before_removal;
            before_removal.reset();
            const std::uintmax_t now = available();
            // A removal that freed nothing: the file is still open
            // somewhere. The next one waits the interval, so files held
            // open elsewhere never go in a burst.
            const bool progress = !before || now > *before;
            if (now < kFreeSpaceFloor && progress) {
                std::uintmax_t held = 0;
                pause = RemoveOldestTrace(in_use, &held);
                if (!pause && held > 0) before_removal = now;
            }
        } catch (const std::exception& error) {
            // A fresh appliance has no trace directory until the first
            // recording: nothing to guard yet, nothing to report.
            std::error_code unknown;
            if (fs::exists(TRACE_DESTINATION, unknown))
                SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Free-space guard: {}",
                                    log_text::printable(error.what()));
        }
        if (pause && !wait(kFreeSpaceInterval)) return;
    }
}
