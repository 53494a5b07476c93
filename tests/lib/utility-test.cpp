#include "utility.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "filesystem.h"
#include "process-mark.h"
#include "stop-event.h"
#include "test-support.h"

using namespace std::chrono_literals;
using utility::process::ProcessExec;

namespace {

std::string ReadAll(int fd) {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(ProcessExec, ReportsExitCodesOfTimedRuns) {
    struct Case {
        std::vector<std::string> argv;
        int expected;
    } cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"kelvora-no-such-program"}, 2},        // ENOENT from the failed exec
        {{"sh", "-c", "kill -TERM $$"}, EINTR},  // ended by a signal: unfinished
        {{"sh", "-c", "kill -SEGV $$"}, EINTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + (c.argv.size() > 2 ? " " + c.argv[2] : ""));
        const ProcessResult r = ProcessExec(c.argv, 5);
        EXPECT_GT(r.pid, 0);
        EXPECT_EQ(c.expected, r.exitCode);
        close(r.fd);
        EXPECT_EQ(-1, waitpid(r.pid, nullptr, WNOHANG)) << "child must already be reaped";
    }
}

TEST(ProcessExec, UntimedRunReturnsRunningChildWithReadablePipe) {
    const auto before = std::chrono::steady_clock::now();
    const ProcessResult r = ProcessExec(std::vector<std::string>{"sh", "-c", "sleep 1; echo done"}, 0);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 900ms) << "must not wait for the child";
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("done\n", ReadAll(r.fd));
    close(r.fd);
    int status = 0;
    EXPECT_EQ(r.pid, waitpid(r.pid, &status, 0)) << "a running child belongs to the caller";
}

TEST(ProcessExec, UntimedRunReapsQuickChild) {
    const ProcessResult quick = ProcessExec(std::vector<const char*>{"true"}, 0);
    EXPECT_EQ(0, quick.exitCode);
    EXPECT_EQ(-1, waitpid(quick.pid, nullptr, WNOHANG));
    close(quick.fd);
    const ProcessResult missing = ProcessExec(std::vector<const char*>{"kelvora-no-such-program"}, 0);
    EXPECT_EQ(2, missing.exitCode);
    close(missing.fd);
}

TEST(ProcessExec, KillsChildAtTheLimit) {
    kelvora::test::StubPath stubs;
    stubs.Add("slow", "exec sleep 30");
    const char* const argv[] = {"slow", nullptr};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIME, Filesystem::GetCMDReturnCode("slow", argv)) << "a hung command has not done its work";
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

TEST(ProcessExec, WaitsForItsOwnChildOnly) {
    // Another child ending meanwhile must not end the timed wait early.
    const ProcessResult other = ProcessExec(std::vector<std::string>{"sh", "-c", "sleep 0.2"}, 0);
    const ProcessResult r = ProcessExec(std::vector<std::string>{"sh", "-c", "sleep 0.6; exit 4"}, 5);
    EXPECT_EQ(4, r.exitCode);
    close(r.fd);
    close(other.fd);
    EXPECT_EQ(other.pid, waitpid(other.pid, nullptr, 0)) << "another caller's child is left to that caller";

    // Nor may another child's end cut the limit loose: the slow one is
    // still killed after its one second.
    const ProcessResult early = ProcessExec(std::vector<std::string>{"sh", "-c", "sleep 0.2"}, 0);
    const auto before = std::chrono::steady_clock::now();
    const ProcessResult slow = ProcessExec(std::vector<std::string>{"sleep", "30"}, 1);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(ETIME, slow.exitCode);
    EXPECT_EQ(-1, waitpid(slow.pid, nullptr, WNOHANG)) << "the killed child is reaped";
    close(slow.fd);
    close(early.fd);
    EXPECT_EQ(early.pid, waitpid(early.pid, nullptr, 0));
}

namespace {

// Times the calling thread went to sleep and was woken up again so far.
long VoluntarySwitches() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

}  // namespace

TEST(ProcessExec, TimedWaitSleepsUntilTheChildEnds) {
    // Looking every few milliseconds costs an idle appliance hundreds of
    // wake-ups during one archive; a wait for the end itself costs a few.
    struct Case {
        const char* what;
        std::function<ProcessResult()> run;
        int expected;
    } cases[] = {
        {"plain",
         [] {
             return ProcessExec(std::vector<std::string>{"sleep", "1"}, 5);
         },
         0},
        {"draining",
         [] {
             return utility::process::ProcessExecDiscardingOutput({"sleep", "1"}, 5);
         },
         0},
        {"killed at the limit",
         [] {
             return ProcessExec(std::vector<std::string>{"sleep", "30"}, 1);
         },
         ETIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const long before = VoluntarySwitches();
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = c.run();
        const auto took = std::chrono::steady_clock::now() - start;
        const long switches = VoluntarySwitches() - before;
        close(r.fd);
        EXPECT_EQ(c.expected, r.exitCode);
        EXPECT_GE(took, 950ms);
        EXPECT_LT(took, 2500ms);
        EXPECT_LT(switches, 20) << "woken " << switches << " times in one second";
        EXPECT_EQ(-1, waitpid(r.pid, nullptr, WNOHANG)) << "reaped";
    }
}

TEST(ProcessExec, FailedPipeIsLoggedAndReportedAsAFailedStart) {
    std::ostringstream text;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern("%l|%g|%#|%!|%v");
    const auto saved_logger = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("kelvora-test-pipe", sink));

    // Fill the descriptor table up to a low limit, so no pipe can be made.
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    const ProcessResult r = ProcessExec(std::vector<std::string>{"true"}, 5);
    for (const int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    spdlog::set_default_logger(saved_logger);

    EXPECT_EQ(EMFILE, r.exitCode) << "a caller takes a code above 0 as a failed start";
    EXPECT_EQ(-1, r.fd);
    EXPECT_EQ(0, r.pid) << "no child was started";
    EXPECT_EQ("critical|lib/utility.cpp|42|ProcessExec|Unable to create more then -1 or -1 pipes\n", text.str());
}

TEST(ProcessExec, ChildHoldsOnlyItsStandardStreams) {
    // A descriptor the daemon opened without close-on-exec (a log file) and
    // the pipe of another running capture must not reach a new child.
    kelvora::test::TempDir dir;
    const int leaked = open((dir.path() + "/log").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(leaked, 3);
    const ProcessResult first = ProcessExec(std::vector<std::string>{"sleep", "2"}, 0);
    const ProcessResult r = ProcessExec(std::vector<std::string>{"sh", "-c", "ls /proc/self/fd"}, 5);
    const std::string fds = ReadAll(r.fd);
    close(r.fd);
    close(leaked);
    // ls itself opens one directory descriptor (3).
    EXPECT_EQ("0\n1\n2\n3\n", fds);
    // The first child's pipe reaches its end as soon as that child ends.
    kill(first.pid, SIGTERM);
    EXPECT_EQ("", ReadAll(first.fd));
    close(first.fd);
    waitpid(first.pid, nullptr, 0);
}

TEST(UtilityTime, ArchiveStemHasFixedShape) {
    EXPECT_TRUE(std::regex_match(utility::time::currentDateTimeFilename(), std::regex(R"(\d{4}_\d{4}_\d{6})")));
    EXPECT_TRUE(std::regex_match(Filesystem::GetDateFolder(), std::regex(R"(\d{8}/)")));
}

TEST(ProcessExecDiscardingOutput, DrainsTalkativeChildAndReportsOneKilledAtTheLimit) {
    using utility::process::ProcessExecDiscardingOutput;
    // Far more than a pipe holds: without draining, the child would block
    // until the limit and be killed.
    const auto before = std::chrono::steady_clock::now();
    const ProcessResult chatty = ProcessExecDiscardingOutput({"sh", "-c", "head -c 8000000 /dev/zero; exit 3"}, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(3, chatty.exitCode);
    close(chatty.fd);

    const ProcessResult killed = ProcessExecDiscardingOutput({"sleep", "30"}, 1);
    EXPECT_EQ(ETIME, killed.exitCode) << "unfinished work must not read as success";
    close(killed.fd);
    EXPECT_EQ(-1, waitpid(killed.pid, nullptr, WNOHANG));
}

// A helper that hangs (and the program it started) ends at once when its
// caller is told to end its work; once told, no helper starts; until then
// helpers run and report as ever.
TEST(FilesystemGetCMDReturnCode, EndsAHangingHelperAtOnceAndStartsNoneAfter) {
    kelvora::test::StubPath stubs;
    const std::string grandchild = stubs.dir() + "/grandchild";
    const std::string started = stubs.dir() + "/started";
    stubs.Add("hang", "sleep 30 &\necho $! > '" + grandchild + "'\nwait");
    stubs.Add("mark", "touch '" + started + "'\nexit 3");
    const char* const hang[] = {"hang", nullptr};
    const char* const mark[] = {"mark", nullptr};
    StopEvent stop;

    EXPECT_EQ(3, Filesystem::GetCMDReturnCode(mark, stop.fd()));
    ASSERT_TRUE(std::filesystem::exists(started));
    std::filesystem::remove(started);

    auto set = std::async(std::launch::async, [&stop] {
        std::this_thread::sleep_for(300ms);
        stop.Set();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ECANCELED, Filesystem::GetCMDReturnCode(hang, stop.fd()));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "not the 5 s limit";
    set.get();
    const pid_t sleeper = std::stoi(kelvora::test::ReadFile(grandchild));
    // Gone, or a zombie left for whoever reaps orphans.
    const auto ended = [sleeper] {
        const std::string stat = kelvora::test::ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
        const size_t name_end = stat.rfind(") ");
        return name_end == std::string::npos || stat.at(name_end + 2) == 'Z';
    };
    EXPECT_TRUE(kelvora::test::WaitUntil(ended, 2s)) << "what the helper started ends";

    EXPECT_EQ(ECANCELED, Filesystem::GetCMDReturnCode(mark, stop.fd()));
    EXPECT_FALSE(std::filesystem::exists(started)) << "nothing starts once told";
}

// A step that must still finish (a link put back) runs once its caller is
// told to end its work, and is ended at most its grace after that.
TEST(FilesystemGetCMDReturnCode, StepWithAGraceRunsAfterTheStopAndEndsWithinIt) {
    kelvora::test::StubPath stubs;
    const std::string started = stubs.dir() + "/started";
    stubs.Add("mark", "touch '" + started + "'\nexit 3");
    stubs.Add("hang", "exec sleep 30");
    const char* const mark[] = {"mark", nullptr};
    const char* const hang[] = {"hang", nullptr};

    StopEvent stopped;
    stopped.Set();
    EXPECT_EQ(3, Filesystem::GetCMDReturnCode(mark, stopped.fd(), 1s));
    EXPECT_TRUE(std::filesystem::exists(started)) << "started although told";

    StopEvent stop;
    auto set = std::async(std::launch::async, [&stop] {
        std::this_thread::sleep_for(300ms);
        stop.Set();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ECANCELED, Filesystem::GetCMDReturnCode(hang, stop.fd(), 1s));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 1200ms) << "the grace counts from the stop";
    EXPECT_LT(took, 2500ms) << "not the 5 s limit";
    set.get();
}

// A child lives as long as the process that started it, not as the thread:
// a request or trigger thread that ends leaves its captures running. Each
// carries the mark that names its parent process.
TEST(ProcessExec, ChildOutlivesTheThreadThatStartedItAndCarriesTheMark) {
    ProcessResult started{};
    std::thread([&] { started = ProcessExec(std::vector<std::string>{"sleep", "30"}, 0); }).join();
    close(started.fd);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0, waitpid(started.pid, nullptr, WNOHANG)) << "still running";
    kill(started.pid, SIGKILL);
    waitpid(started.pid, nullptr, 0);

    const ProcessResult r =
        ProcessExec(std::vector<std::string>{"sh", "-c", "echo \"KELVORA_DAEMON=$KELVORA_DAEMON\""}, 5);
    EXPECT_EQ(ProcessMark::Entry() + "\n", ReadAll(r.fd));
    close(r.fd);
}
