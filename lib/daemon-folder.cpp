#include "daemon-folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "destinations.h"

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Without "." and "..", and without a trailing "/".
fs::path Normal(const std::string& path) {
    const fs::path normal = fs::path(path).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// What a use of `path` as a folder meets: nothing for a folder (or a link
// to one), ENOENT where a link leads nowhere, ENOTDIR for a file.
std::error_code AsFolder(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return LastError();
    return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

// mkdir never follows a link in the last place of its path: a dangling
// link is not made into a folder, it is in the way.
std::error_code MakeOne(const fs::path& folder) {
    // The mode is set again: the process's umask must not narrow it.
    if (mkdir(folder.c_str(), 0755) == 0) return chmod(folder.c_str(), 0755) == 0 ? std::error_code() : LastError();
    const std::error_code error = LastError();
    return error.value() == EEXIST && !AsFolder(folder) ? std::error_code() : error;
}

}  // namespace

std::error_code DaemonFolder::Make(const std::string& folder) {
    const fs::path own = Normal(fs::path(SETTINGS_DESTINATION).parent_path().string());
    const fs::path target = Normal(folder);
    const fs::path below = target.lexically_relative(own);
    if (below.empty() || *below.begin() == "..") {
        // Not the daemon's to make: only whether it is there.
        struct stat info {};
        if (stat(target.c_str(), &info) != 0) return LastError();
        return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::file_exists);
    }
    // Each level in turn from the daemon's folder down. The first that is
    // no folder afterwards stops the rest, and its error is the answer: the
    // read-only or full volume, not the missing parent that the levels below
    // it would meet.
    fs::path level = own;
    std::error_code error = MakeOne(level);
    for (auto name = below.begin(); !error && name != below.end(); ++name) {
        if (*name == ".") continue;
        level /= *name;
        error = MakeOne(level);
    }
    if (!error || level == target || error.value() != EEXIST) return error;
    // Something other than a folder stands on the way down: the answer is
    // what a write below it meets.
    return AsFolder(level);
}

std::error_code DaemonFolder::MakeToWriteIn(const std::string& folder) {
    const std::error_code error = Make(folder);
    return error.value() == EEXIST ? AsFolder(Normal(folder)) : error;
}
