#include "staging-folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "daemon-folder.h"

std::string StagingFolder::Of(const std::string& folder) {
    return folder.empty() || folder.back() == '/' ? folder + kName : folder + "/" + kName;
}

std::error_code StagingFolder::Make(const std::string& folder) {
    const std::string staging = Of(folder);
    // Its folder too, when that is missing; what stopped that is the answer.
    if (const std::error_code error = DaemonFolder::MakeToWriteIn(folder)) return error;
    // The mode is set again: the process's umask must not narrow it.
    if (mkdir(staging.c_str(), 0755) == 0)
        return chmod(staging.c_str(), 0755) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
    if (errno != EEXIST) return {errno, std::generic_category()};
    return Exists(folder) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

bool StagingFolder::Exists(const std::string& folder) {
    struct stat info {};
    return lstat(Of(folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
