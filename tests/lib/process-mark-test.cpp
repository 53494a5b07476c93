// What the clean-up of a starting daemon ends: only the processes that a
// dead daemon of its own namespaces left, never those whose mark names a
// running owner, one of another pid namespace, or no daemon at all.

#include "process-mark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test-support.h"

namespace {

// A `sleep` of the test that carries `mark` (none when empty) as a daemon's
// tool would.
pid_t StartMarked(const std::string& mark) {
    const std::string entry = std::string(ProcessMark::kName) + "=" + mark;
    const pid_t pid = fork();
    if (pid == 0) {
        const char* const envp[] = {"PATH=/usr/bin:/bin", mark.empty() ? nullptr : entry.c_str(), nullptr};
        execle("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr), envp);
        _exit(127);
    }
    return pid;
}

// The fields of /proc/<pid>/stat after the name.
std::vector<std::string> StatFields(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

bool Running(pid_t pid) {
    const auto fields = StatFields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

// Start time of `pid`, the 22nd field of its stat.
std::string StartOf(pid_t pid) { return StatFields(pid).at(19); }

std::string OwnPidNamespace() {
    struct stat info {};
    EXPECT_EQ(stat("/proc/self/ns/pid", &info), 0);
    return std::to_string(info.st_ino);
}

// The id of a process that has ended.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(ProcessMarkTest, EndsOnlyWhatADeadDaemonOfThisNamespaceLeft) {
    // Its own mount namespace: the processes of other tests are out of reach.
    KELVORA_RERUN_IN_NAMESPACE({"sleep"});
    const std::string ns = OwnPidNamespace();
    const std::string dead = std::to_string(EndedPid());
    const pid_t owner = StartMarked("");
    const std::string inherited = dead + ":7:" + ns;
    const struct {
        const char* what;
        std::string mark;
        bool ended;
    } rows[] = {
        {"of a dead daemon", dead + ":12345:" + ns, true},
        {"of a running owner", std::to_string(owner) + ":" + StartOf(owner) + ":" + ns, false},
        {"of another pid namespace", dead + ":12345:" + ns + "1", false},
        {"the one the daemon was started with", inherited, false},
        {"no mark", "", false},
        {"without a namespace", dead + ":12345", false},
        {"garbage", "garbage", false},
        {"start time 0", "1:0", false},
        {"a bare pid", "4242", false},
        {"a negative pid", "-" + dead + ":12345:" + ns, false},
        {"a pid 0", "0:12345:" + ns, false},
        {"a signed start", dead + ":+12345:" + ns, false},
        {"trailing text", dead + ":12345:" + ns + "x", false},
        {"a fourth field", dead + ":12345:" + ns + ":1", false},
    };
    std::vector<pid_t> pids;
    for (const auto& row : rows) pids.push_back(StartMarked(row.mark));
    ASSERT_TRUE(kelvora::test::WaitUntil(
        [&] {
            for (const pid_t pid : pids)
                if (kelvora::test::ReadFile("/proc/" + std::to_string(pid) + "/comm") != "sleep\n") return false;
            return true;
        },
        std::chrono::seconds(5)))
        << "every sleep runs";

    EXPECT_EQ(ProcessMark::EndLeftovers(std::chrono::seconds(2), inherited), 1);
    for (size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(!Running(pids[i]), rows[i].ended) << rows[i].mark;
    }
    EXPECT_TRUE(Running(owner));
    pids.push_back(owner);
    for (const pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The mark names this process by the ids of its own pid namespace, also
// where /proc counts those of another one.
TEST(ProcessMarkTest, EntryNamesThisProcessAndItsPidNamespace) {
    EXPECT_EQ(ProcessMark::Entry(), std::string(ProcessMark::kName) + "=" + std::to_string(getpid()) + ":" +
                                        StartOf(getpid()) + ":" + OwnPidNamespace());
}

TEST(ProcessMarkTest, TakeInheritedLeavesNoMarkInTheEnvironment) {
    ASSERT_EQ(setenv(ProcessMark::kName, "4242:1", 1), 0);
    EXPECT_EQ(ProcessMark::TakeInherited(), "4242:1");
    EXPECT_EQ(getenv(ProcessMark::kName), nullptr);
    EXPECT_EQ(ProcessMark::TakeInherited(), "");
}
