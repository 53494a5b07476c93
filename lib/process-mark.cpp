#include "process-mark.h"

#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

std::string Proc(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

struct Stat {
    std::string name;
    char state = '?';
    std::string start;  // clock ticks after boot: with the id, names one process
};

bool ReadStat(int pid, Stat& stat) {
    std::ifstream file(Proc(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> stat.state;
    // The start time is the 22nd field; the state was the 3rd.
    for (int i = 4; i <= 22 && fields >> field; ++i) {
        if (i == 22) stat.start = field;
    }
    return !stat.start.empty();
}

// The mark in the environment `pid` was started with; empty when none.
std::string MarkOf(int pid) {
    std::ifstream file(Proc(pid, "environ"), std::ios::binary);
    const std::string prefix = std::string(ProcessMark::kName) + "=";
    std::string entry;
    while (std::getline(file, entry, '\0')) {
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    }
    return "";
}

// Whether the process a mark names still runs.
bool OwnerRuns(const std::string& mark) {
    const size_t colon = mark.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    int pid = 0;
    try {
        pid = std::stoi(mark.substr(0, colon));
    } catch (const std::exception&) {
        return false;
    }
    Stat stat;
    return pid > 0 && ReadStat(pid, stat) && stat.start == mark.substr(colon + 1) && stat.state != 'Z' &&
           stat.state != 'X';
}

std::string MountNamespace(const std::string& proc_dir) {
    std::error_code error;
    return std::filesystem::read_symlink(proc_dir + "/ns/mnt", error).string();
}

bool Exited(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

struct Leftover {
    int pidfd;
    int pid;
    std::string name;
};

}  // namespace

std::string ProcessMark::Entry() {
    Stat self;
    ReadStat(getpid(), self);
    return std::string(kName) + "=" + std::to_string(getpid()) + ":" + self.start;
}

int ProcessMark::EndLeftovers(std::chrono::milliseconds grace) {
    const std::string own_namespace = MountNamespace("/proc/self");
    const std::string own_mark = Entry().substr(std::string(kName).size() + 1);
    std::vector<Leftover> leftovers;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (pid == getpid() || MountNamespace(entry.path().string()) != own_namespace) continue;
        const std::string mark = MarkOf(pid);
        if (mark.empty() || mark == own_mark || OwnerRuns(mark)) continue;
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        // Read again now that the descriptor holds the process: the id may
        // have passed to another one meanwhile.
        Stat stat;
        if (MarkOf(pid) != mark || !ReadStat(pid, stat) || Exited(pidfd, 0)) {
            close(pidfd);
            continue;
        }
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Daemon ends {} (pid {}) left running by an earlier daemon",
                           stat.name, pid);
        syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        leftovers.push_back({pidfd, pid, stat.name});
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (const auto& leftover : leftovers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (Exited(leftover.pidfd, static_cast<int>(std::max<long long>(0, left.count())))) continue;
        SPDLOG_LOGGER_WARN(spdlog::default_logger(), "Daemon kills {} (pid {}), which ignored SIGTERM", leftover.name,
                           leftover.pid);
        syscall(SYS_pidfd_send_signal, leftover.pidfd, SIGKILL, nullptr, 0);
        Exited(leftover.pidfd, 5000);
    }
    for (const auto& leftover : leftovers) close(leftover.pidfd);
    return static_cast<int>(leftovers.size());
}
