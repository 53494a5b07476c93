#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "data-interface.h"
#include "destinations.h"
#include "platform.h"
#include "utility.h"

namespace {

constexpr int kArchiveTimeLimitSeconds = 1200;

}  // namespace

std::string Platform::PrepareDownload(const std::string& extension) {
    auto reply = DataInterface::GetInstance();
    // No reap of the previous archiver here: the timed run always reaped it,
    // and waiting on its old id could reap a capture that reuses the id.
    const std::string kind = extension.empty() ? "zip" : extension;
    const std::string name = utility::time::currentDateTimeFilename() + "." + kind;
    const std::string path = TRACE_DESTINATION + name;

    if (!std::ofstream(path, std::ios::out).is_open()) {
        reply->Set("return", "-3");
        reply->Set("status", path + " is not writeable");
        return reply->Dump();
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    std::vector<std::string> argv;
    if (kind == "tar.gz") {
        argv = {"tar", "-cv", "-I", "'pigz'", "-f", path};
    } else if (kind == "zip") {
        argv = {"zip", path};
    } else {
        reply->Set("return", "-1");
        reply->Set("status", "ERROR - Wrong extension!");
        return reply->Dump();
    }
    for (const auto& [key, device] : traces) {
        const std::string log = device->GetLogFilename();
        if (!log.empty()) argv.push_back(TRACE_DESTINATION + log);
    }

    // "tar -cv" lists every member on its standard output; reading it while
    // waiting keeps a long list from filling the pipe and holding the archiver.
    const ProcessResult result = utility::process::ProcessExecDiscardingOutput(argv, kArchiveTimeLimitSeconds);
    packerPid = result.pid;
    packerFd = result.fd;
    packerStatus = result.exitCode;
    // The output is never read: the pipe is done with.
    if (packerFd >= 0) close(packerFd);
    packerFd = -1;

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
