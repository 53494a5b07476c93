#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "data-interface.h"
#include "destinations.h"
#include "platform.h"
#include "staging-folder.h"
#include "utility.h"

namespace {

constexpr int kArchiveTimeLimitSeconds = 1200;

// GNU tar's status for "some files differ": in create mode a log grew (or
// was touched) while tar read it. The archive is whole, each member the log
// as far as tar read it, and the logs worth packing are the ones being
// recorded. Every failure that leaves no whole archive is status 2.
constexpr int kTarSomeFilesDiffer = 1;

bool ArchiverSucceeded(const std::string& program, int status) {
    return status == 0 || (program == "tar" && status == kTarSomeFilesDiffer);
}

// What the logs to pack hold in all; a log that is gone counts nothing.
std::uintmax_t TotalSize(const std::vector<std::string>& files) {
    std::uintmax_t total = 0;
    for (const auto& file : files) {
        std::error_code gone;
        const std::uintmax_t size = std::filesystem::file_size(file, gone);
        if (!gone) total += size;
    }
    return total;
}

}  // namespace

std::string Platform::PrepareDownload(const std::string& extension) {
    auto reply = DataInterface::GetInstance();
    // No reap of the previous archiver here: the timed run always reaped it,
    // and waiting on its old id could reap a capture that reuses the id.
    const std::string kind = extension.empty() ? "zip" : extension;
    const std::string name = utility::time::currentDateTimeFilename() + "." + kind;
    const std::string path = TRACE_DESTINATION + name;
    // Built under a name that no client takes for a download, in the staging
    // folder, where zip puts its temporary file too; it gets its own name
    // once the archiver has succeeded. A crash leaves no cut archive, and
    // the next start takes only what is in the staging folder.
    const std::string staging = StagingFolder::Of(TRACE_DESTINATION);
    const std::string building = staging + "/" + ArchiveFiles::UnfinishedName(name);
    // Once empty it goes with the request: the trace folder looks as before.
    struct LeftEmpty {
        const std::string& folder;
        ~LeftEmpty() { rmdir(folder.c_str()); }
    } left_empty{staging};

    if (StagingFolder::Make(TRACE_DESTINATION) || !std::ofstream(building, std::ios::out).is_open()) {
        reply->Set("return", "-3");
        reply->Set("status", path + " is not writeable");
        return reply->Dump();
    }
    std::error_code ignored;
    std::filesystem::remove(building, ignored);

    std::vector<std::string> argv;
    if (kind == "tar.gz") {
        argv = {"tar", "-cv", "-I", "'pigz'", "-f", building};
    } else if (kind == "zip") {
        argv = {"zip", building};
    } else {
        reply->Set("return", "-1");
        reply->Set("status", "ERROR - Wrong extension!");
        return reply->Dump();
    }
    std::vector<std::string> logs;
    for (const auto& [key, device] : traces) {
        const std::string log = device->GetLogFilename();
        // A log removed since (by the guard, by hand) is left out: tar would
        // fail the whole archive for it.
        std::error_code gone;
        if (!log.empty() && std::filesystem::exists(std::filesystem::symlink_status(TRACE_DESTINATION + log, gone)))
            logs.push_back(TRACE_DESTINATION + log);
    }
    argv.insert(argv.end(), logs.begin(), logs.end());

    // An archive that fills the volume makes every live recording drop its
    // writes; the archive is at most about as large as what it packs.
    std::error_code unknown;
    const auto space = std::filesystem::space(TRACE_DESTINATION, unknown);
    if (!unknown && TotalSize(logs) > space.available) return FailureReply(ENOSPC, argv[0]);

    archiveFiles.Begin(building, logs);
    struct Built {
        ArchiveFiles& files;
        ~Built() { files.End(); }
    } built{archiveFiles};
    // The daemon is stopping: no archive may hold it up. Tested once the
    // archive counts as built, so that a stop always waits for this reply.
    if (downloadsEnded.IsSet()) return FailureReply(ECANCELED, argv[0]);
    // "tar -cv" lists every member on its standard output; reading it while
    // waiting keeps a long list from filling the pipe and holding the archiver.
    const ProcessResult result =
        utility::process::ProcessExecDiscardingOutput(argv, kArchiveTimeLimitSeconds, downloadsEnded.fd());
    packerPid = result.pid;
    packerFd = result.fd;
    packerStatus = result.exitCode;
    // The output is never read: the pipe is done with.
    if (packerFd >= 0) close(packerFd);
    packerFd = -1;
    if (ArchiverSucceeded(argv[0], packerStatus)) packerStatus = 0;
    // An archiver that says it succeeded but made no archive fails here.
    if (packerStatus == 0 && rename(building.c_str(), path.c_str()) != 0) packerStatus = errno;
    // A failed archive is no download: neither it nor zip's temporary file stays.
    if (packerStatus != 0) archiveFiles.RemoveLeftovers();

    reply->Set("filename", "/trace/" + name);
    if (packerStatus == 0) {
        reply->Set("return", "0");
        reply->Set("status", "OK");
    } else {
        reply->Set("return", std::to_string(packerStatus));
        reply->Set("status", argv[0] + " - " + std::generic_category().message(packerStatus));
    }
    return reply->Dump();
}

bool Platform::EndDownloads(std::chrono::milliseconds limit) {
    downloadsEnded.Set();
    return archiveFiles.WaitEnd(limit);
}
