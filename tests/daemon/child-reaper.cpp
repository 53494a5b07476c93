/*
 * Makes the test process a child subreaper, so the children of a killed daemon are handed to it,
 * and finds processes by reading /proc/<pid>/stat. ReadInfo parses one stat file for both
 * ChildrenOf and Running. The destructor lists its own running children, sends them SIGTERM, waits
 * up to 3 s before SIGKILL, and repeats for up to ten rounds, because each child it ends can hand
 * over children of its own.
 */
#include "child-reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelvora::test {
namespace {

struct ProcessInfo {
    std::string comm;
    char state = '?';
    pid_t parent = 0;
};

// Fields of /proc/<pid>/stat; the name stands in parentheses and may hold blanks.
bool ReadInfo(pid_t pid, ProcessInfo& info) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    // rfind, not find: the name may itself hold ')', so the last one closes it; e.g. "12 (a) b) S
    // 1 ..." gives comm "a) b", state 'S' and parent 1.
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return false;
    info.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> info.state >> info.parent;
    return static_cast<bool>(rest);
}

}  // namespace

ChildReaper::ChildReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

ChildReaper::~ChildReaper() {
    // Ending a child can hand its own children over to us: repeat.
    for (int round = 0; round < 10; ++round) {
        const auto children = ChildrenOf(getpid());
        if (children.empty()) break;
        for (const pid_t pid : children) kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (const pid_t pid : children) {
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // ChildrenOf skips zombies, so children that ended on their own, before any round listed them,
    // are reaped only here.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::vector<pid_t> ChildReaper::ChildrenOf(pid_t parent, const std::string& comm) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        ProcessInfo info;
        // Zombies have ended already and only wait to be reaped; a missing or unreadable stat file
        // means the process is gone.
        if (!ReadInfo(pid, info) || info.parent != parent || info.state == 'Z') continue;
        if (comm.empty() || info.comm == comm) children.push_back(pid);
    }
    return children;
}

bool ChildReaper::Running(pid_t pid) {
    ProcessInfo info;
    return ReadInfo(pid, info) && info.state != 'Z' && info.state != 'X';
}

}  // namespace kelvora::test
