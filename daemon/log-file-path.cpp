/*
 * Builds the daemon's log path from the local time of the call, down to the second.
 */
#include "log-file-path.h"

#include <ctime>

std::string LogFilePath() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char path[80] = {};
    std::strftime(path, sizeof path, "/var/log/kelvora/%Y%m%d_%H%M%S", &local);
    return path;
}
