#include "process-mark.h"

#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Entries of /proc are named by the ids of the pid namespace that mounted
// it, which need not be this process's own: the ids below are those of
// /proc, except where named local.
std::string Proc(int pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

struct Stat {
    std::string name;
    char state = '?';
    int parent = 0;
    std::string start;  // clock ticks after boot: with the id, names one process
};

bool ReadStat(const std::string& path, Stat& stat) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> stat.state >> stat.parent;
    // The start time is the 22nd field; the state was the 3rd, the parent the 4th.
    for (int i = 5; i <= 22 && fields >> field; ++i) {
        if (i == 22) stat.start = field;
    }
    return !stat.start.empty();
}

bool ReadStat(int pid, Stat& stat) { return ReadStat(Proc(pid, "stat"), stat); }

bool Gone(const Stat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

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

std::string MountNamespace(const std::string& proc_dir) {
    std::error_code error;
    return std::filesystem::read_symlink(proc_dir + "/ns/mnt", error).string();
}

// The identity of a process's pid namespace; 0 when unknown.
unsigned long long PidNamespace(const std::string& proc_dir) {
    struct stat info {};
    return stat((proc_dir + "/ns/pid").c_str(), &info) == 0 ? info.st_ino : 0;
}

// The id of `pid` in its own pid namespace (the last of its NSpid line).
int LocalPid(int pid) {
    std::ifstream file(Proc(pid, "status"));
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 6, "NSpid:") != 0) continue;
        std::istringstream ids(line.substr(6));
        int id = 0, last = 0;
        while (ids >> id) last = id;
        return last;
    }
    return pid;  // a kernel without pid namespaces
}

// A whole field of decimal digits, at least `least`.
template <typename Number>
bool ParseField(const std::string& text, Number least, Number& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size() && value >= least;
}

struct Mark {
    int pid;  // local to its pid namespace
    std::string start;
    unsigned long long pid_namespace;
};

// A mark as Entry writes it, or nothing: whatever else a process carries
// names no daemon.
std::optional<Mark> ParseMark(const std::string& text) {
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return std::nullopt;
    Mark mark{};
    unsigned long long start = 0;
    if (!ParseField(text.substr(0, first), 1, mark.pid) ||
        !ParseField(text.substr(first + 1, second - first - 1), 1ULL, start) ||
        !ParseField(text.substr(second + 1), 1ULL, mark.pid_namespace))
        return std::nullopt;
    mark.start = std::to_string(start);
    return mark;
}

std::vector<int> ProcessIds() {
    std::vector<int> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        int pid = 0;
        if (ParseField(name, 1, pid)) pids.push_back(pid);
    }
    return pids;
}

// Whether the process a mark names still runs. It is looked for by its
// namespace and local id, so that it is found also when /proc counts the
// processes of another pid namespace.
bool OwnerRuns(const Mark& mark) {
    for (const int pid : ProcessIds()) {
        Stat stat;
        if (ReadStat(pid, stat) && stat.start == mark.start && !Gone(stat) &&
            PidNamespace("/proc/" + std::to_string(pid)) == mark.pid_namespace && LocalPid(pid) == mark.pid)
            return true;
    }
    return false;
}

// This process and the processes it descends from, as /proc counts them.
std::set<int> SelfAndAncestors() {
    std::set<int> line;
    Stat stat;
    std::error_code error;
    int pid = 0;
    if (!ParseField(std::filesystem::read_symlink("/proc/self", error).string(), 1, pid)) return line;
    while (pid > 0 && line.insert(pid).second && ReadStat(pid, stat)) pid = stat.parent;
    return line;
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
    // Through /proc/self: getpid() is local to this process's pid namespace,
    // which need not be the one /proc counts in.
    Stat self;
    ReadStat("/proc/self/stat", self);
    return std::string(kName) + "=" + std::to_string(getpid()) + ":" + self.start + ":" +
           std::to_string(PidNamespace("/proc/self"));
}

std::string ProcessMark::TakeInherited() {
    const char* value = std::getenv(kName);
    const std::string inherited = value != nullptr ? value : "";
    unsetenv(kName);
    return inherited;
}

int ProcessMark::EndLeftovers(std::chrono::milliseconds grace, const std::string& inherited) {
    const std::string own_mount = MountNamespace("/proc/self");
    const unsigned long long own_pids = PidNamespace("/proc/self");
    const std::string own_mark = Entry().substr(std::string(kName).size() + 1);
    // A starter may carry any mark; it and the daemon's other forebears are never ended.
    const std::set<int> kin = SelfAndAncestors();
    std::map<std::string, bool> owner_runs;
    std::vector<Leftover> leftovers;
    for (const int pid : ProcessIds()) {
        const std::string dir = "/proc/" + std::to_string(pid);
        if (kin.count(pid) != 0 || MountNamespace(dir) != own_mount || PidNamespace(dir) != own_pids) continue;
        const std::string text = MarkOf(pid);
        if (text.empty() || text == own_mark || text == inherited) continue;
        const std::optional<Mark> mark = ParseMark(text);
        if (!mark || mark->pid_namespace != own_pids) continue;
        const auto known = owner_runs.find(text);
        const bool runs = known != owner_runs.end() ? known->second : (owner_runs[text] = OwnerRuns(*mark));
        Stat stat;
        if (runs || !ReadStat(pid, stat)) continue;
        // The process is of this pid namespace, so its local id is one that
        // this process can address.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, LocalPid(pid), 0));
        if (pidfd < 0) continue;
        // Read again now that the descriptor holds the process: the id may
        // have passed to another one meanwhile.
        Stat held;
        if (MarkOf(pid) != text || !ReadStat(pid, held) || held.start != stat.start || Exited(pidfd, 0)) {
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
