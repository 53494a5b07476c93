/*
 * Reads per-thread data under /proc/<pid>/task: Threads lists the thread ids, and WakeUps adds up
 * each thread's voluntary context switches from its status file. A caller may take Threads first
 * and pass them as `except`.
 */
#include "wake-ups.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kelvora::test {

std::set<pid_t> Threads(pid_t pid) {
    std::set<pid_t> ids;
    // With an error code, a process that is gone yields an empty set instead of throwing.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    return ids;
}

long WakeUps(pid_t pid, const std::set<pid_t>& except) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // Each task entry is named by its thread id.
        if (except.count(static_cast<pid_t>(std::stol(task.path().filename().string()))) != 0) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        static const std::string key = "voluntary_ctxt_switches:";
        // A prefix test at position 0, so "nonvoluntary_ctxt_switches:" never matches, while
        // "voluntary_ctxt_switches:\t12" adds 12.
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0) total += std::stol(line.substr(key.size()));
    }
    return total;
}

}  // namespace kelvora::test
