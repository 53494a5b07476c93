// One daemon at a time: the lock refuses a second holder, naming the first,
// and never outlives the holder's death, not even through its children.

#include "instance-lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "test-support.h"
#include "tmpfs-mount.h"

using kelvora::test::TempDir;

namespace {

// Why taking the lock on `path` fails; empty when it is taken.
std::string Refusal(const std::string& path) {
    try {
        InstanceLock lock(path);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// The process's umask is `mask` while the object lives.
class Umask {
public:
    explicit Umask(mode_t mask) : before(umask(mask)) {}
    ~Umask() { umask(before); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t before;
};

}  // namespace

TEST(InstanceLockTest, RefusesASecondHolderUntilTheFirstLetsGo) {
    const TempDir dir;
    const std::string path = dir.path() + "/var/daemon.lock";
    {
        // The folder it makes is no one else's to change, whatever the umask.
        std::optional<InstanceLock> first;
        {
            const Umask none(0);
            first.emplace(path);
        }
        EXPECT_EQ(std::filesystem::status(dir.path() + "/var").permissions(), std::filesystem::perms(0755));
        EXPECT_EQ(Refusal(path), "another daemon is running (pid " + std::to_string(getpid()) + ")");
    }
    EXPECT_EQ(Refusal(path), "");
}

// A holder that dies leaves no lock behind, also when a program it started
// outlives it.
TEST(InstanceLockTest, DeadHolderBlocksNobodyEvenThroughItsChildren) {
    const TempDir dir;
    const std::string path = dir.path() + "/daemon.lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const InstanceLock lock(path);
        const pid_t tool = fork();
        if (tool == 0) {
            execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (write(ready[1], &tool, sizeof tool) != sizeof tool) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t tool = 0;
    ASSERT_EQ(read(ready[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
    close(ready[0]);
    // Until its exec the forked program shares the holder's descriptor.
    ASSERT_TRUE(kelvora::test::WaitUntil(
        [&] { return kelvora::test::ReadFile("/proc/" + std::to_string(tool) + "/comm") == "sleep\n"; },
        std::chrono::seconds(5)));
    EXPECT_EQ(Refusal(path), "another daemon is running (pid " + std::to_string(holder) + ")");

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(kill(tool, 0), 0) << "the holder's program still runs";
    EXPECT_TRUE(kelvora::test::WaitUntil([&] { return Refusal(path).empty(); }, std::chrono::seconds(2)))
        << Refusal(path);
    kill(tool, SIGKILL);
}

TEST(InstanceLockTest, NamesThePathWhenTheFileCannotBeMade) {
    const TempDir dir;
    kelvora::test::WriteFile(dir.path() + "/file", "");
    const std::string refusal = Refusal(dir.path() + "/file/daemon.lock");
    EXPECT_EQ(refusal.rfind("cannot open the daemon lock " + dir.path() + "/file/daemon.lock: ", 0), 0u) << refusal;
}

// A volume that cannot take the lock file, read-only or without an inode
// left, lacking the file, its folder or more of its path: the daemon still
// starts, and still only once.
TEST(InstanceLockTest, VolumeThatTakesNoFileStillLocks) {
    KELVORA_RERUN_IN_NAMESPACE({});
    const TempDir dir;
    const struct {
        const char* what;
        bool read_only;  // else no inode left
    } volumes[] = {{"read-only", true}, {"no inode left", false}};
    const struct {
        const char* what;
        const char* path;  // below the volume
    } rows[] = {
        {"the file is missing", "daemon.lock"},
        {"the folder is missing", "kelvora/daemon.lock"},
        {"two levels are missing", "var/kelvora/daemon.lock"},
        {"the folder is missing below an existing one", "log/kelvora/daemon.lock"},
    };
    for (const auto& state : volumes) {
        SCOPED_TRACE(state.what);
        const std::string volume = dir.path() + "/" + (state.read_only ? "read-only" : "full");
        std::filesystem::create_directory(volume);
        kelvora::test::TmpfsMount mount(volume, "16m,nr_inodes=64");
        std::filesystem::create_directory(volume + "/log");
        if (state.read_only)
            mount.MakeReadOnly();
        else
            kelvora::test::UseUpInodes(volume);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            const std::string path = volume + "/" + row.path;
            {
                std::string first;
                std::optional<InstanceLock> lock;
                try {
                    lock.emplace(path);
                } catch (const std::runtime_error& error) {
                    first = error.what();
                }
                EXPECT_EQ(first, "");
                EXPECT_EQ(Refusal(path), "another daemon is running");
            }
            EXPECT_EQ(Refusal(path), "");
        }
    }
}
