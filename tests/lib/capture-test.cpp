/*
 * These tests cover a device's capture from start to end. The tool's output is copied byte for
 * byte into a log below TRACE_DESTINATION, the log can be rotated while the tool runs, and every
 * child process must be reaped. The fixture pairs a TraceRoot with a TestCAN named "can0". Start
 * sets the text command and starts the device, Idle waits until tracing ends, and LogContent reads
 * whatever log the device currently names. Each test drives the device through Start, Stop,
 * ChangeLog or Handler with JSON commands. It then checks the replies parsed by ParseReply, the
 * files on disk, and the process state seen through waitpid.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "destinations.h"
#include "log-capture.h"
#include "pcapng-stub-test.h"
#include "test-devices.h"
#include "test-support.h"
#include "utility.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;

namespace {

class CaptureTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN can{"can0"};

    // Replaces the device's text command before starting, so each test picks its own tool; returns
    // the raw JSON reply of Start.
    std::string Start(std::vector<std::string> command) {
        can.text_command = std::move(command);
        return can.Start();
    }
    // Polls IsTracing until it turns false or the timeout passes; true means the device went idle
    // in time.
    bool Idle(std::chrono::milliseconds timeout = 5s) {
        return WaitUntil([&] { return !can.IsTracing(); }, timeout);
    }
    // GetLogFilename is relative and includes the day's folder, as the regex in the first test
    // shows, so it is joined to TRACE_DESTINATION; each call reads the name current at that
    // moment, so after a rotation it reads the new file.
    std::string LogContent() { return ReadFile(TRACE_DESTINATION + can.GetLogFilename()); }
    // With WNOHANG, a running child gives 0 and an unreaped zombie gives its pid; only a pid that
    // is no longer our child gives -1 with ECHILD, so true means the device already reaped it.
    static bool Reaped(int pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

    // Stops a capture left running so its tool does not outlive the test.
    void TearDown() override {
        if (can.IsTracing()) can.Stop();
    }
};

// The fixed seed makes every run produce the same bytes; each char keeps the low byte of a 32-bit
// draw, so all 256 values occur over megabytes of data.
std::string RandomBytes(size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

}  // namespace

TEST_F(CaptureTest, TextCaptureCopiedByteForByte) {
    // Larger than the writer's 10 MiB buffer, with every byte value.
    const std::string data = RandomBytes(25 * 1024 * 1024 + 7);
    // The source lives under the trace root's base, beside the trace folder rather than in it.
    const std::string source = root.base() + "/source.bin";
    kelvora::test::WriteFile(source, data);
    can.SetName("can01");

    // The tool is plain cat, whose stdout is the data to be logged.
    EXPECT_EQ(ParseReply(Start({"cat", source})), (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    // Read right after the start, while the device still holds the id.
    const int pid = can.CapturePid();
    ASSERT_TRUE(Idle(10s)) << "the writer clears the id when the tool ends";
    EXPECT_TRUE(Reaped(pid));
    // The back-reference \1 forces the file's timestamp to begin with the same eight digits as its
    // folder, followed by six more digits, for example a folder of eight digits then "/can_can01_"
    // and fourteen digits ".asc".
    EXPECT_TRUE(std::regex_match(can.GetLogFilename(), std::regex(R"((\d{8})/can_can01_\1\d{6}\.asc)")))
        << can.GetLogFilename();
    const auto status = ParseReply(can.GetStatus());
    EXPECT_EQ(status["status"], "NOT_ACTIVE");
    // The size is reported as a decimal string: 25 * 1024 * 1024 + 7 gives "26214407".
    EXPECT_EQ(status["log_file_size"], std::to_string(data.size()));
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing both 25 MiB strings when they
    // differ.
    EXPECT_TRUE(LogContent() == data) << "log differs from the tool's output";
}

TEST_F(CaptureTest, BytesReachTheFileWhileTheCaptureRuns) {
    // Nothing may wait in a buffer for a close that a power cut never brings.
    Start({"sh", "-c", "printf hello; exec sleep 30"});
    // "exec sleep 30" keeps the tool alive, so "hello" has to appear in the file while tracing is
    // still under way, not at its end.
    EXPECT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty() && LogContent() == "hello"; }, 3s));
    EXPECT_TRUE(can.IsTracing());
}

// The test checks that a stop signals and reaps both the background process and the capture tool.
TEST_F(CaptureTest, StopEndsBackgroundBeforeCaptureAndReapsBoth) {
    const std::string order = root.base() + "/order";
    // Each script traps TERM: it kills its own sleep, appends its word to the order file, and
    // exits 0, so the file records which process was signalled first.
    auto trapped = [&](const std::string& word) {
        return std::vector<std::string>{
            "sh", "-c", "trap 'kill $!; echo " + word + " >> " + order + "; exit 0' TERM; sleep 30 & wait"};
    };
    // With the pcapng extension the device runs pcapng_command as its capture tool instead of
    // text_command.
    can.SetExtension("pcapng");
    can.pcapng_command = trapped("capture");
    can.background_command = trapped("background");
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    const int capture = can.CapturePid(), background = can.BackgroundPid();
    ASSERT_NE(0, capture);
    ASSERT_NE(0, background);

    // The stop goes through the JSON command handler; its reply also carries the log name.
    const auto reply = ParseReply(can.Handler({{"device_command", "stop"}}));
    EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}, {"log_filename", can.GetLogFilename()}}));
    // "background" written before "capture" means the background process was ended first.
    EXPECT_EQ("background\ncapture\n", ReadFile(order));
    EXPECT_TRUE(Reaped(capture));
    EXPECT_TRUE(Reaped(background));
    // Both ids are cleared once the processes are reaped.
    EXPECT_EQ(0, can.CapturePid());
    EXPECT_EQ(0, can.BackgroundPid());
    // A second stop on an idle device answers return "1".
    EXPECT_EQ(ParseReply(can.Stop()), (nlohmann::json{{"return", "1"}, {"status", "Device is already stopped !"}}));
}

TEST_F(CaptureTest, StopKeepsWhatTheCaptureWroteBeforeIt) {
    // head writes 300000 zero bytes, then exec sleep keeps the tool running.
    Start({"sh", "-c", "head -c 300000 /dev/zero; exec sleep 30"});
    // All the bytes must be in the file before the stop, so any loss afterwards would come from
    // the stop itself.
    ASSERT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty() && LogContent().size() == 300000; }, 5s));
    EXPECT_EQ(ParseReply(can.Stop())["return"], "0");
    EXPECT_EQ(300000u, LogContent().size());
}

TEST_F(CaptureTest, ToolThatCannotStartLeavesDeviceIdle) {
    // A tool that cannot be found gives return "2" and leaves the device idle.
    EXPECT_EQ(ParseReply(Start({"kelvora-no-such-tool"}))["return"], "2");
    EXPECT_FALSE(can.IsTracing());
    const char* const argv[] = {"sh", "-c", "exit 5", nullptr};
    // ExecCMD gives the tool's exit status negated: "exit 5" yields -5.
    EXPECT_EQ(-5, can.ExecCMD("sh", argv));
    EXPECT_FALSE(can.IsTracing());
    // A missing background tool gives -2 and sets no background id.
    EXPECT_EQ(-2, can.ExecBackgroundCMD("kelvora-no-such-tool", argv));
    EXPECT_EQ(0, can.BackgroundPid());
}

TEST_F(CaptureTest, CaptureKilledFromOutsideEndsTracing) {
    Start({"sleep", "30"});
    const int pid = can.CapturePid();
    ASSERT_NE(0, pid);
    // The signal comes from outside the device; its writer must still notice the end and reap the
    // tool.
    kill(pid, SIGKILL);
    EXPECT_TRUE(Idle()) << "a capture ended by a foreign signal must not stay ACTIVE";
    EXPECT_TRUE(Reaped(pid));
}

TEST_F(CaptureTest, RotationDuringCaptureSplitsNothing) {
    // 300 numbered lines over about three seconds; rotate after one second,
    // so the two names differ.
    Start({"sh", "-c", "i=0; while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); sleep 0.01; done"});
    // The first name only exists once the writer has opened its file.
    ASSERT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty(); }, 2s));
    const std::string first = can.GetLogFilename();
    // Names change only once per second, so waiting past a second boundary makes the rotated name
    // differ.
    std::this_thread::sleep_for(1100ms);
    const auto reply = ParseReply(can.Handler({{"device_command", "change_logfile"}}));
    const std::string second = can.GetLogFilename();
    EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}, {"log_filename", second}}));
    ASSERT_NE(first, second);
    // The loop runs about three seconds (300 lines with 0.01 s sleeps), then cat-like end brings
    // the device idle.
    ASSERT_TRUE(Idle(10s));

    const std::string old_part = ReadFile(TRACE_DESTINATION + first);
    const std::string new_part = ReadFile(TRACE_DESTINATION + second);
    EXPECT_FALSE(old_part.empty());
    EXPECT_FALSE(new_part.empty());
    // The old file ending on a newline shows no line was cut in two by the switch.
    EXPECT_EQ('\n', old_part.back()) << "the old file ends on a whole chunk";
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "line" + std::to_string(i) + "\n";
    // The two parts joined must give every line once and in order: nothing lost, nothing repeated.
    EXPECT_EQ(expected, old_part + new_part);
}

// On an idle device, rotating twice within one second must reopen the same name and append to it.
TEST_F(CaptureTest, RotationOnIdleDeviceAppendsWithinTheSameSecond) {
    std::string first, second;
    // Two ChangeLog calls may straddle a second boundary and give different names, so the pair is
    // retried up to three times until both names match.
    for (int attempt = 0; attempt < 3 && (first.empty() || first != second); ++attempt) {
        first = ParseReply(can.ChangeLog())["log_filename"];
        // Writing "kept" into the first file before the second rotation shows whether reopening
        // truncates it.
        kelvora::test::WriteFile(TRACE_DESTINATION + first, "kept");
        second = ParseReply(can.ChangeLog())["log_filename"];
    }
    ASSERT_EQ(first, second);
    EXPECT_TRUE(std::filesystem::exists(TRACE_DESTINATION + first));
    EXPECT_EQ("kept", ReadFile(TRACE_DESTINATION + first)) << "a reopened name is appended to, never emptied";
}

TEST_F(CaptureTest, WriterSurvivesAnUncreatableDateFolder) {
    // The trace root is a plain file: the day's folder cannot be made.
    kelvora::test::WriteFile(root.base() + "/blocked", "");
    // Below a plain file, no folder can be created, so the day's folder cannot exist.
    TRACE_DESTINATION = root.base() + "/blocked/";
    // A million bytes is far more than a pipe holds, so head only finishes if the writer keeps
    // reading after its file fails to open.
    Start({"sh", "-c", "head -c 1000000 /dev/zero"});
    EXPECT_TRUE(Idle(5s)) << "the output is drained and the end of the tool still seen";
}

TEST_F(CaptureTest, DrainingWriterOfAStoppedCaptureLeavesTheNextLogAlone) {
    // A child of the stopped tool keeps the pipe open and keeps writing, so
    // that capture's writer still drains when the next capture starts.
    const std::string pid_file = root.base() + "/orphan.pid";
    // Reads the grandchild's pid from the file and kills it; the destructor repeats this, so the
    // loop never outlives the test, even after a failed ASSERT.
    struct OrphanGuard {
        std::string file;
        void Kill() const {
            const std::string pid = ReadFile(file);
            if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
        }
        ~OrphanGuard() { Kill(); }
    } orphan{pid_file};
    // The inner shell records its own pid and echoes "old" forever. It inherits the tool's stdout,
    // while exec sleep becomes the tool itself, so the pipe stays open after a stop.
    Start({"sh", "-c", "sh -c 'echo $$ > " + pid_file + "; while :; do echo old; sleep 0.05; done' & exec sleep 30"});
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pid_file).empty() && !LogContent().empty(); }, 3s));
    const std::string first = can.GetLogFilename();
    // The stop ends sleep, but the orphan still writes, so the old writer keeps draining.
    ASSERT_EQ(ParseReply(can.Stop())["return"], "0");

    can.SetName("next");
    // A one-second gap between new1 and new2 lets both writers run at the same time.
    ASSERT_EQ(ParseReply(Start({"sh", "-c", "printf new1; sleep 1; printf new2; exec sleep 30"}))["return"], "0");
    ASSERT_TRUE(WaitUntil([&] { return can.GetLogFilename() != first && !LogContent().empty(); }, 3s));
    // The two writers are given time to run concurrently before the orphan dies.
    std::this_thread::sleep_for(300ms);
    orphan.Kill();  // the old writer now sees the end of its output and ends
    // Exactly "new1new2" shows that none of the orphan's "old" lines reached the new log.
    EXPECT_TRUE(WaitUntil([&] { return LogContent() == "new1new2"; }, 3s))
        << "the next log holds only its own capture's output: " << LogContent().substr(0, 40);
    EXPECT_TRUE(can.IsTracing());
}

TEST_F(CaptureTest, FailedRotationKeepsRecordingTheCurrentFile) {
    // Collects what the code logs, so the rotation's error message can be checked.
    kelvora::test::LogCapture logged;
    // cat blocks on the FIFO, so the test controls when the tool writes and when it reaches end of
    // input.
    kelvora::test::Fifo input(root.base() + "/input");
    can.SetName("can01");
    ASSERT_EQ(ParseReply(Start({"cat", input.path()}))["return"], "0");
    input.Write("before\n");
    ASSERT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty() && LogContent() == "before\n"; }, 3s));
    const std::string current = can.GetLogFilename();
    std::this_thread::sleep_for(1100ms);  // past the current file's second

    // Every name the rotation can make in the next seconds is taken by a folder.
    std::vector<std::string> blocked;
    // Covers eight seconds of possible names, one per second in the same format as the log names.
    // Each is taken by a folder, so any rotation in that window collides with one of them.
    for (std::time_t t = std::time(nullptr), end = t + 8; t < end; ++t) {
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y%m%d/can_can01_%Y%m%d%H%M%S.asc", std::localtime(&t));
        std::filesystem::create_directories(TRACE_DESTINATION + stamp);
        blocked.push_back(TRACE_DESTINATION + stamp);
    }
    const auto reply = ParseReply(can.Handler({{"device_command", "change_logfile"}}));
    // The reply's return is EISDIR as a decimal string, and the status carries that error's text.
    EXPECT_EQ(reply["return"], std::to_string(EISDIR));
    EXPECT_NE(reply["status"].get<std::string>().find("Is a directory"), std::string::npos) << reply;
    // A failed rotation keeps the current name.
    EXPECT_EQ(current, can.GetLogFilename());
    EXPECT_NE(logged.Text().find("Is a directory"), std::string::npos) << logged.Text();

    input.Write("after\n");
    // Output written after the failure still lands in the current file.
    EXPECT_TRUE(WaitUntil([&] { return LogContent() == "before\nafter\n"; }, 3s)) << LogContent();
    for (const auto& dir : blocked) std::filesystem::remove(dir);
    // A second past the blocked window gives a name no folder holds.
    std::this_thread::sleep_for(1100ms);  // a new second, so a new name
    EXPECT_EQ(ParseReply(can.ChangeLog())["return"], "0");
    input.Write("rotated\n");
    // Closing the FIFO gives cat end of input, so the tool ends and the device goes idle.
    input.Close();
    ASSERT_TRUE(Idle());
    EXPECT_EQ("rotated\n", LogContent());
    EXPECT_EQ("before\nafter\n", ReadFile(TRACE_DESTINATION + current));
}

// The next file's folder cannot be made (a file stands in its place): the
// rotation starts no next tool, names the folder's error, and the running
// capture goes on under its name.
TEST_F(CaptureTest, PcapngRotationWithoutItsFolderKeepsTheRunningCapture) {
    // The tool appends one newline per start, so "\n" means exactly one start.
    const std::string started = root.base() + "/started";
    // With sh -c, "-w" becomes $0 and the path becomes $1, so the header goes to first.pcapng,
    // outside the day's folder.
    can.pcapng_command = {"sh", "-c",
                          std::string("echo >> '") + started + "'; printf '" + kelvora::test::kPcapngHeaderPrintf +
                              "' > \"$1\"; exec sleep 30",
                          "-w", root.base() + "/first.pcapng"};
    ASSERT_EQ(ParseReply(can.SetExtension("pcapng"))["return"], "0");
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(started) == "\n"; }, 3s));
    const std::string name = can.GetLogFilename();
    const int pid = can.CapturePid();
    // The day's folder is the part of the name before the first '/'.
    const std::string day = TRACE_DESTINATION + name.substr(0, name.find('/'));
    // The removal succeeds because the folder is empty, which lets a plain file take its place.
    std::filesystem::remove(day);  // empty: the tool writes elsewhere
    kelvora::test::WriteFile(day, "a user's");

    // The reply carries EEXIST as a decimal string and no log_filename.
    EXPECT_EQ(ParseReply(can.ChangeLog()),
              (nlohmann::json{{"return", std::to_string(EEXIST)}, {"status", "dumpcap - File exists"}}));
    EXPECT_EQ(can.GetLogFilename(), name);
    EXPECT_TRUE(can.IsTracing());
    // The same tool keeps running; no restart happened.
    EXPECT_EQ(can.CapturePid(), pid);
    EXPECT_EQ(ReadFile(started), "\n") << "no next tool was started";
    EXPECT_EQ(ReadFile(day), "a user's");
}

TEST_F(CaptureTest, RotatedLogKeepsTheFormatOfTheRunningCapture) {
    struct Case {
        const char* running;
        const char* changed_to;
    } cases[] = {{"asc", "pcapng"}, {"pcapng", "asc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " capture, then set_format " + c.changed_to);
        // A pcapng tool writes its own file, named after "-w", header first.
        can.pcapng_command = {
            "sh", "-c", std::string("printf '") + kelvora::test::kPcapngHeaderPrintf + "' > \"$1\"; exec sleep 30",
            "-w", root.base() + "/first.pcapng"};
        ASSERT_EQ(ParseReply(can.SetExtension(c.running))["return"], "0");
        ASSERT_EQ(ParseReply(Start({"sleep", "30"}))["return"], "0");
        ASSERT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty(); }, 3s));
        // set_format is accepted while the capture runs, but must not change the current capture.
        ASSERT_EQ(ParseReply(can.Handler({{"device_command", "set_format"}, {"value", c.changed_to}}))["return"], "0");
        const std::string suffix = std::string(".") + c.running;
        auto ends_with = [](const std::string& text, const std::string& end) {
            return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
        };
        // A rotation during the capture keeps the running format's suffix.
        const std::string rotated = ParseReply(can.ChangeLog())["log_filename"];
        EXPECT_TRUE(ends_with(rotated, suffix)) << rotated;
        int error = 0;
        // The next path for the tool also keeps the running format; the error is an output
        // parameter.
        const std::string tool_path = can.NewToolLogPath(error);
        EXPECT_TRUE(ends_with(tool_path, suffix)) << tool_path;
        can.Stop();
        // Idle again: the next name follows the format set.
        const std::string idle = ParseReply(can.ChangeLog())["log_filename"];
        EXPECT_TRUE(ends_with(idle, std::string(".") + c.changed_to)) << idle;
    }
}

TEST_F(CaptureTest, FailingWaitStillSeesTheCaptureEnd) {
    kelvora::test::Fifo input(root.base() + "/input");
    ASSERT_EQ(ParseReply(Start({"cat", input.path()}))["return"], "0");
    input.Write("a");
    // "a" already in the file shows the writer is copying before poll is made to fail.
    ASSERT_TRUE(WaitUntil([&] { return !can.GetLogFilename().empty() && LogContent() == "a"; }, 3s));
    {
        // poll() fails with EINVAL while the descriptor limit is below one.
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        // The soft limit drops to zero while the hard limit is kept, so the saved value can be set
        // back.
        const rlimit none{0, saved.rlim_max};
        setrlimit(RLIMIT_NOFILE, &none);
        // For half a second the writer's waits fail; it must keep going rather than give up on the
        // capture.
        std::this_thread::sleep_for(500ms);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    input.Write("b");
    input.Close();
    EXPECT_TRUE(Idle()) << "the end of the capture is still seen";
    // "ab" shows the writer resumed copying after its waits failed and saw the end of the tool.
    EXPECT_EQ("ab", LogContent());
}

TEST_F(CaptureTest, IdOfAToolReapedWithinItsStartIsNeverSignalledNorWaitedFor) {
    // Reruns in a private pid namespace, where SetNextPid can choose the id the next process gets.
    KELVORA_RERUN_IN_NAMESPACE_WITH(kelvora::test::Pids::Own, {});
    // The tool prints and ends within the start, while a child of it holds
    // the output open; then another process is given the tool's id.
    struct Case {
        const char* label;
        const char* held;  // seconds the output stays open
        bool stop;
    } cases[] = {{"stopped", "30", true}, {"ended", "1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", output held " + c.held + " s");
        can.SetName(c.label);
        const std::string ids = root.base() + "/" + c.label + ".ids";
        // The tool starts a background sleep that holds its output open. It writes its own id ($$)
        // and the sleep's id ($!), prints "done", and exits.
        const std::string script = std::string("sleep ") + c.held + " & echo $$ $! > " + ids + "; echo done";
        ASSERT_EQ(ParseReply(Start({"sh", "-c", script}))["return"], "0");
        int tool = 0, holder = 0;
        std::istringstream(ReadFile(ids)) >> tool >> holder;
        ASSERT_NE(0, holder);
        // The next process created will get the tool's old id.
        kelvora::test::SetNextPid(tool);
        const char* const argv[] = {"sleep", "30", nullptr};
        const ProcessResult other = utility::process::ProcessExecWithoutOutput("sleep", argv);
        // Getting that id proves the tool had already ended and been reaped during the start.
        ASSERT_EQ(tool, other.pid) << "the tool did not end within its start";

        if (c.stop) {
            // Only the "stopped" case sends a stop, while the holder still keeps the output open.
            EXPECT_EQ(ParseReply(can.Stop())["return"], "0");
        }
        EXPECT_TRUE(Idle()) << "the device stops tracing once the output is copied";
        // WNOHANG giving 0 means the process with the reused id still runs unreaped, so the device
        // neither signalled nor waited on that id.
        EXPECT_EQ(0, waitpid(other.pid, nullptr, WNOHANG)) << "the process given that id was ended or reaped";
        EXPECT_TRUE(WaitUntil([&] { return LogContent() == "done\n"; }, 3s)) << LogContent();
        kill(other.pid, SIGKILL);
        kill(holder, SIGKILL);
        waitpid(other.pid, nullptr, 0);
        waitpid(holder, nullptr, 0);  // ours: this test is the namespace's first process
    }
}
