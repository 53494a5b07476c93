/*
 * Checks that a WatchedProcess reports its child's exit status, and that Stop returns and reaps
 * the child, even when the watcher was built while the descriptor table was nearly full. FullTable
 * lowers RLIMIT_NOFILE to just above the highest open descriptor and fills the rest with
 * /dev/null, leaving `free` slots. Spawn starts shell commands, and Reaped tells whether a child
 * is already gone. The table is released only after both watchers exist, so they are built under
 * the shortage while the checks run with descriptors to spare.
 */
#include "watched-process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "test-support.h"
#include "utility.h"

using namespace std::chrono_literals;

namespace {

// The descriptor table is full but for `free` slots until Release; the
// limit is lowered for it, so filling it takes few descriptors.
class FullTable {
public:
    explicit FullTable(int free) {
        int highest = 2;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        // The soft limit sits 16 above the highest open descriptor, so filling it takes few opens;
        // with descriptors 0 to 5 open, the limit becomes 21 and descriptors 6 to 20 are filled.
        low.rlim_cur = static_cast<rlim_t>(highest) + 16;
        setrlimit(RLIMIT_NOFILE, &low);
        // Opening stops once open fails at the lowered limit; O_CLOEXEC keeps the fillers out of
        // any program a child execs.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        // Closing from the back frees the highest slots; the empty check stops early if fewer
        // fillers were opened than `free`.
        for (int i = 0; i < free && !filler.empty(); ++i) {
            close(filler.back());
            filler.pop_back();
        }
    }
    ~FullTable() { Release(); }
    FullTable(const FullTable&) = delete;
    FullTable& operator=(const FullTable&) = delete;
    // Clearing the vector makes the destructor's second call close nothing; it only sets the saved
    // limit again.
    void Release() {
        for (const int fd : filler) close(fd);
        filler.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> filler;
};

int Spawn(const char* command) {
    const char* const argv[] = {"sh", "-c", command, nullptr};
    return utility::process::ProcessExecWithoutOutput("sh", argv).pid;
}

// ECHILD means this process has no such child left to wait for, so the watcher has already reaped
// it.
bool Reaped(int pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

}  // namespace

// A watcher made when descriptors ran out (no pidfd, no eventfd, or no
// eventfd alone) still sees its process end, and a stop always returns.
TEST(WatchedProcessTest, WorksWhateverDescriptorsAreLeft) {
    const struct {
        const char* name;
        int free;
    } cases[] = {{"plenty", 16}, {"no eventfd", 1}, {"neither pidfd nor eventfd", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int running = Spawn("exec sleep 30");
        const int ending = Spawn("sleep 0.3; exit 7");
        ASSERT_GT(running, 0);
        ASSERT_GT(ending, 0);
        std::atomic<int> ended_status{-1}, stopped_calls{0};
        FullTable table(c.free);
        // Both watchers are made while only c.free descriptors remain; this one is held by pointer
        // for the Stop on another thread below.
        auto stopped = std::make_unique<WatchedProcess>(running, [&](int) { ++stopped_calls; });
        WatchedProcess watched(ending, [&](int status) { ended_status = status; });
        table.Release();

        EXPECT_TRUE(kelvora::test::WaitUntil([&] { return ended_status != -1; }, 3s)) << "its end is seen";
        EXPECT_TRUE(WIFEXITED(ended_status.load()) && WEXITSTATUS(ended_status.load()) == 7) << ended_status;
        EXPECT_TRUE(Reaped(ending));

        // Stop runs on its own thread so that its return can be checked against a 10 s bound.
        auto stop = std::async(std::launch::async, [&] { stopped->Stop(); });
        ASSERT_EQ(std::future_status::ready, stop.wait_for(10s)) << "the stop returns";
        EXPECT_TRUE(Reaped(running)) << "the stopped process is ended and reaped";
        // Ending a process through Stop must not fire its end callback.
        EXPECT_EQ(0, stopped_calls) << "a stop is no end by itself";
    }
}
