#include "free-space-guard.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

// True when `path` is in use now: asked right before each removal, so that
// an archive begun since the listing keeps every file it packs.
bool InUse(const FilesInUse& in_use, const std::string& path) {
    if (!in_use) return false;
    const std::string normal = Normal(path);
    for (const auto& busy : in_use())
        if (Normal(busy) == normal) return true;
    return false;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// True when some process has the file `info` describes open, found by
// its descriptors under /proc.
bool OpenByAnyProcess(const struct stat& info) {
    std::error_code failed;
    for (fs::directory_iterator proc("/proc", failed), end; !failed && proc != end; proc.increment(failed)) {
        const std::string pid = proc->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        for (fs::directory_iterator fd(proc->path() / "fd", gone); !gone && fd != end; fd.increment(gone)) {
            struct stat target {};
            if (stat(fd->path().c_str(), &target) == 0 && target.st_dev == info.st_dev && target.st_ino == info.st_ino)
                return true;
        }
    }
    return false;
}

// True when a process (this one included) holds the file open: removing
// it frees nothing until that process closes it. Judged by the file, not
// by the volume's space, which a live recording may fill faster than a
// removal frees it. A write lease is refused while anyone else has the
// file open; where leases are not to be had, the descriptors of every
// process are looked at.
bool HeldOpen(const std::string& path, const struct stat& info) {
    {
        const Descriptor probe{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
        // An opener meanwhile breaks the lease with a signal: SIGURG, which
        // is ignored, in place of SIGIO, which would end the process.
        if (probe.fd >= 0 && fcntl(probe.fd, F_SETSIG, SIGURG) == 0) {
            if (fcntl(probe.fd, F_SETLEASE, F_WRLCK) == 0) {
                fcntl(probe.fd, F_SETLEASE, F_UNLCK);
                return false;
            }
            if (errno == EAGAIN) return true;
        }
    }
    return OpenByAnyProcess(info);
}

// True when `path` is gone now; `held_open` tells whether it was a file
// with data that some process still holds open (a folder or a link holds
// nothing that could stay in use). A failure is reported, and the guard
// goes on with the next entry.
bool Remove(const std::string& path, bool& held_open) {
    struct stat info {};
    const bool data = lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_blocks > 0;
    // Asked before the unlink, while the file still has a name.
    const bool open_now = data && HeldOpen(path, info);
    std::error_code failed;
    if (fs::remove(path, failed)) {
        held_open = open_now;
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
bool RemoveOldestIn(const std::string& folder, const FilesInUse& in_use, bool& held_open) {
    const auto names = EntriesOldestFirst(folder);
    if (names.empty()) return Remove(folder, held_open);
    std::error_code unknown;
    const auto modified = fs::last_write_time(folder, unknown);
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        if (!IsPlainName(name) || InUse(in_use, path)) continue;
        if (!Remove(path, held_open)) continue;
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

bool RemoveOldestTrace(const FilesInUse& in_use, bool* held_open) {
    const std::string dir = TRACE_DESTINATION;
    std::error_code missing;
    if (!fs::is_directory(dir, missing)) return true;
    const auto names = EntriesOldestFirst(dir);
    bool open_now = false;
    if (held_open != nullptr) *held_open = false;
    for (const auto& name : names) {
        if (!IsPlainName(name)) continue;
        const std::string path = dir + name;
        // A link counts as a file: its target may lie outside the trace directory.
        std::error_code gone;
        const bool folder = fs::symlink_status(path, gone).type() == fs::file_type::directory;
        if (folder ? RemoveOldestIn(path, in_use, open_now) : !InUse(in_use, path) && Remove(path, open_now)) {
            if (held_open != nullptr) *held_open = open_now;
            return false;
        }
    }
    return true;
}

void WatchFreeSpace(const SpaceQuery& available, const IntervalWait& wait, const FilesInUse& in_use) {
    // The last removal took a file that is still open somewhere.
    bool held_open = false;
    for (;;) {
        // Without a removal the next check waits, so a short volume with
        // nothing to remove does not start shells without pause.
        bool pause = true;
        try {
            // A file still open frees nothing until it is closed: the next
            // removal waits the interval, so files held open elsewhere
            // never go in a burst.
            const bool wait_turn = held_open;
            held_open = false;
            if (available() < kFreeSpaceFloor && !wait_turn) pause = RemoveOldestTrace(in_use, &held_open);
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
