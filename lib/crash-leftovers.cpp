#include "crash-leftovers.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "archive-files.h"
#include "destinations.h"
#include "log-text.h"
#include "staging-folder.h"

namespace fs = std::filesystem;

void CrashLeftovers::Remove() {
    RemoveStaged(PLATFORM_DESTINATION);
    RemoveStaged(fs::path(SETTINGS_DESTINATION).parent_path().string());
    RemoveStaged(TRACE_DESTINATION);
    RemoveIn(TRACE_DESTINATION, [](const std::string& name) { return ArchiveFiles::IsEarlierLeftover(name); });
}

void CrashLeftovers::RemoveStaged(const std::string& folder) {
    // A link under the staging name is no folder the daemon made: what it
    // leads to is not the daemon's.
    if (!StagingFolder::Exists(folder)) return;
    const std::string staging = StagingFolder::Of(folder);
    RemoveIn(staging, [](const std::string&) { return true; });
    // Emptied, it goes too; whatever stays in it keeps it.
    rmdir(staging.c_str());
}

void CrashLeftovers::RemoveIn(const std::string& folder, const std::function<bool(const std::string&)>& leftover) {
    std::error_code failed;
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed)) {
        const std::string name = it->path().filename().string();
        if (!leftover(name)) continue;
        // Never a link or a folder: only what a crash itself can leave.
        struct stat info {};
        const std::string path = it->path().string();
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlink(path.c_str()) == 0)
            SPDLOG_LOGGER_INFO(spdlog::default_logger(), "Removed {}, left by a write cut short",
                               log_text::printable(path));
        else
            SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Cannot remove {}, left by a write cut short: {}",
                               log_text::printable(path), std::error_code(errno, std::generic_category()).message());
    }
}
