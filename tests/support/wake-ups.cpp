#include "wake-ups.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kelvora::test {

long WakeUps(pid_t pid, pid_t except) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (except != 0 && task.path().filename() == std::to_string(except)) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        static const std::string key = "voluntary_ctxt_switches:";
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0) total += std::stol(line.substr(key.size()));
    }
    return total;
}

}  // namespace kelvora::test
