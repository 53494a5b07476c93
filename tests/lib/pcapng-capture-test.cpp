/*
 * Tests a capture device whose pcapng tool writes its own output file. The tests check that a
 * capture ending without a stop returns the device to NOT_ACTIVE and ends its feeder, and that a
 * rotation through ChangeLog ends the previous tool only after the next one has written a header.
 * They also check that a failed rotation keeps the running capture, and that Platform::FilesInUse
 * keeps listing the previous file until its tool is gone. AddTool writes a shell stub that appends
 * start, header and end lines to an events file, and the tests compare that file's order against
 * the expected sequence.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "destinations.h"
#include "log-capture.h"
#include "pcapng-stub-test.h"
#include "platform.h"
#include "test-devices.h"
#include "test-support.h"

// A capture tool that writes its own file: its end, its feeder, rotation.

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;

namespace {

// Each test gets a fresh trace root, a stub folder whose programs Start finds by name, and a
// TestCAN for "can0". TearDown stops a capture that is still tracing, so its processes do not
// outlive the test.
class PcapngCaptureTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    kelvora::test::TestCAN can{"can0"};

    // Tests that set pcapng_command rely on this extension; the last test switches to "asc" so
    // that Start runs text_command instead.
    void SetUp() override { can.SetExtension("pcapng"); }
    void TearDown() override {
        if (can.IsTracing()) can.Stop();
    }
    // With WNOHANG, waitpid returns 0 for a running child and reaps and returns the pid of a
    // zombie. Only -1 with ECHILD means the pid is no longer this process's child, i.e. the device
    // code has already reaped it.
    static bool Reaped(int pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }
    std::string Events() const { return ReadFile(stubs.dir() + "/events"); }
    std::string Marker() const { return stubs.dir() + "/marker"; }

    // A tool that notes its start, writes the header of the file after "-w"
    // a moment later, notes that too and runs until SIGTERM, noting its end.
    // Once the marker exists, it does `later` first.
    void AddTool(const std::string& later = ":") {
        // The script keeps its last argument, the output path, in last. It logs the start and
        // traps TERM to kill the background sleep and log the end. If the marker exists, it first
        // runs `later`. It waits 0.3 s before writing the header, so a rotation must wait for it.
        // The final `sleep 30 & wait` keeps the shell in the wait builtin, which a TERM interrupts
        // so the trap runs at once.
        const std::string events = stubs.dir() + "/events";
        stubs.Add("tool", "for a; do last=$a; done\necho \"start $last\" >> " + events +
                              "\ntrap 'kill $!; echo \"end $last\" >> " + events + "; exit 0' TERM\n[ -e " + Marker() +
                              " ] && " + later + "\nsleep 0.3\nprintf '" + kelvora::test::kPcapngHeaderPrintf +
                              "' > \"$last\"\necho \"header $last\" >> " + events + "\nsleep 30 & wait");
        // The first capture writes first.pcapng under the root's base, and its events name that
        // path.
        can.pcapng_command = {"tool", "-w", root.base() + "/first.pcapng"};
    }
};

}  // namespace

TEST_F(PcapngCaptureTest, CaptureThatEndsWithoutAStopLeavesTheDeviceIdle) {
    const struct {
        const char* name;
        std::vector<std::string> command;
        int signal;  // sent from outside, 0: none
    } cases[] = {
        {"killed", {"sleep", "30"}, SIGKILL},
        {"terminated", {"sleep", "30"}, SIGTERM},
        {"exits by itself", {"sh", "-c", "sleep 0.3"}, 0},
        {"fails later", {"sh", "-c", "sleep 0.3; exit 1"}, 0},
    };
    // The device is reused across cases; each case ends with a Start and Stop, so the next one
    // begins idle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        can.pcapng_command = c.command;
        // A long-lived feeder, so that it can only end because its capture ended.
        can.background_command = {"sleep", "30"};
        ASSERT_EQ(ParseReply(can.Start())["return"], "0");
        const int capture = can.CapturePid(), feeder = can.BackgroundPid();
        ASSERT_NE(0, capture);
        ASSERT_NE(0, feeder);
        // In the two cases with signal 0, the shell command ends by itself after 0.3 s, with
        // status 0 or 1.
        if (c.signal != 0) kill(capture, c.signal);

        EXPECT_TRUE(WaitUntil([&] { return !can.IsTracing(); }, 3s)) << "an ended capture must not stay ACTIVE";
        EXPECT_EQ(ParseReply(can.GetStatus())["status"], "NOT_ACTIVE");
        EXPECT_TRUE(Reaped(capture)) << "no zombie";
        EXPECT_TRUE(Reaped(feeder)) << "the feeder ends with its capture";
        EXPECT_EQ(0, can.BackgroundPid());

        // A new long-running tool: a successful Start shows that the ended capture left nothing
        // that blocks the device.
        can.pcapng_command = {"sleep", "30"};
        EXPECT_EQ(ParseReply(can.Start())["return"], "0") << "a new start works";
        EXPECT_EQ(ParseReply(can.Stop())["return"], "0");
    }
}

TEST_F(PcapngCaptureTest, FeederGoneWithinTheStartKeepsNoId) {
    // Its id is free again: a later stop must not signal whoever gets it.
    const std::vector<std::vector<std::string>> feeders = {{"true"}, {"sh", "-c", "kill -9 $$"}};
    // Both feeders are gone before ExecBackgroundCMD returns: true exits at once, and the shell
    // kills itself with SIGKILL. The call still reports 0, yet keeps no pid.
    for (const auto& feeder : feeders) {
        SCOPED_TRACE(feeder.back());
        // An exec-style argv built from the words' c_str pointers and ended by a null pointer;
        // feeder outlives the call, so the pointers stay valid.
        std::vector<const char*> argv;
        for (const auto& word : feeder) argv.push_back(word.c_str());
        argv.push_back(nullptr);
        EXPECT_EQ(0, can.ExecBackgroundCMD(argv[0], argv.data()));
        EXPECT_EQ(0, can.BackgroundPid());
    }
}

TEST_F(PcapngCaptureTest, RotationEndsThePreviousCaptureOnlyOnceTheNextRecords) {
    AddTool();
    can.background_command = {"sleep", "30"};
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    const int first = can.CapturePid(), feeder = can.BackgroundPid();
    // Waits for the first tool's header, so that it is recording when the rotation begins.
    ASSERT_TRUE(WaitUntil([&] { return Events().find("header") != std::string::npos; }, 3s));
    std::this_thread::sleep_for(1s);  // a new second, a new name

    const auto reply = ParseReply(can.ChangeLog());
    const std::string second = TRACE_DESTINATION + can.GetLogFilename();
    EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}, {"log_filename", can.GetLogFilename()}}));
    EXPECT_TRUE(can.IsTracing());
    EXPECT_NE(first, can.CapturePid());
    EXPECT_TRUE(Reaped(first));
    // The feeder keeps its pid across the rotation; only the capture process changes.
    EXPECT_EQ(feeder, can.BackgroundPid()) << "the feeder serves the next capture";
    EXPECT_EQ(ParseReply(can.Stop())["return"], "0");

    const std::string first_path = root.base() + "/first.pcapng";
    // The second tool's header comes before the first tool's end, so the first was ended only once
    // the next one recorded; the second ends at Stop.
    EXPECT_EQ(Events(), "start " + first_path + "\nheader " + first_path + "\nstart " + second + "\nheader " + second +
                            "\nend " + first_path + "\nend " + second + "\n");
}

TEST_F(PcapngCaptureTest, FailedRotationKeepsTheRunningCapture) {
    const struct {
        const char* name;
        // Only the next tool runs this, because the marker is written after Start. "exit 3" ends
        // it before any header; "exec sleep 30" replaces the shell, so it neither writes a header
        // nor runs the TERM trap.
        std::string later;  // what the next tool does
        std::string status;
    } cases[] = {
        {"next tool fails at once", "exit 3", "dumpcap - No such process"},
        {"next tool never records", "exec sleep 30", "dumpcap - Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the marker left by the previous case, so that this case's first tool records
        // normally.
        std::filesystem::remove(Marker());
        AddTool(c.later);
        kelvora::test::LogCapture log;
        ASSERT_EQ(ParseReply(can.Start())["return"], "0");
        const int running = can.CapturePid();
        const std::string name = can.GetLogFilename();
        kelvora::test::WriteFile(Marker(), "");
        std::this_thread::sleep_for(1s);

        const auto reply = ParseReply(can.ChangeLog());
        EXPECT_NE(reply["return"], "0");
        EXPECT_EQ(reply["status"], c.status);
        EXPECT_EQ(running, can.CapturePid()) << "the running capture goes on";
        EXPECT_EQ(0, kill(running, 0));
        EXPECT_EQ(name, can.GetLogFilename());
        // The failed rotation logs exactly one line.
        EXPECT_EQ(1u, log.Lines().size());
        // Counts regular files under the trace destination; none means the failed tool's output
        // was removed. The running tool's first.pcapng is not expected here.
        size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(TRACE_DESTINATION))
            files += entry.is_regular_file();
        EXPECT_EQ(0u, files) << "no file is left of the failed capture";
        EXPECT_EQ(ParseReply(can.Stop())["return"], "0");
    }
}

// During a rotation the previous capture still writes its file: it counts
// as in use, for the free-space guard, until that capture has ended.
TEST_F(PcapngCaptureTest, PreviousFileStaysInUseUntilItsCaptureEnds) {
    AddTool();
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    const int first = can.CapturePid();
    const std::string previous = TRACE_DESTINATION + can.GetLogFilename();
    ASSERT_TRUE(WaitUntil([&] { return Events().find("header") != std::string::npos; }, 3s));
    std::this_thread::sleep_for(1s);  // a new second, a new name
    // A Platform over this one device, whose FilesInUse the loop below samples.
    std::map<std::string, TraceInterface*> traces{{"can0", &can}};
    Platform platform(traces);

    // The rotation runs on another thread, so files in use can be sampled while the first tool is
    // still waiting to be replaced.
    auto rotation = std::async(std::launch::async, [&] { return can.ChangeLog(); });
    int while_running = 0, missed = 0;
    while (rotation.wait_for(1ms) != std::future_status::ready) {
        const auto in_use = platform.FilesInUse();
        // Looked at after the sample: a capture that runs now ran during it.
        if (kill(first, 0) != 0) continue;
        ++while_running;
        // Every sample taken while the first tool was alive must list its file.
        missed += std::find(in_use.begin(), in_use.end(), previous) == in_use.end();
    }
    EXPECT_EQ(ParseReply(rotation.get())["return"], "0");
    // At least one sample must fall inside the window; otherwise missed == 0 proves nothing.
    EXPECT_GT(while_running, 0);
    EXPECT_EQ(missed, 0) << "of " << while_running << " looks while the previous capture ran";
    // After the rotation, only the new file is in use.
    EXPECT_EQ(platform.FilesInUse(), std::vector<std::string>{TRACE_DESTINATION + can.GetLogFilename()});
}

// A capture that ended by itself holds no process: the next text tool of
// the device, given the ended tool's id, is the one a stop ends.
TEST_F(PcapngCaptureTest, EndedCaptureHoldsNoProcessForTheNextToolWithItsId) {
    // Reruns with Pids::Own, so that SetNextPid can hand the ended capture's id to the next
    // process; the assert after Start checks that it did.
    KELVORA_RERUN_IN_NAMESPACE_WITH(kelvora::test::Pids::Own, {});
    can.pcapng_command = {"sleep", "0.3"};
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    const int ended = can.CapturePid();
    // The tool ends after 0.3 s on its own, and the device must reap it; only then is its id free
    // to reuse.
    ASSERT_TRUE(WaitUntil([&] { return !can.IsTracing(); }, 3s));
    ASSERT_TRUE(Reaped(ended));

    can.SetExtension("asc");
    can.text_command = {"sleep", "30"};
    kelvora::test::SetNextPid(ended);
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    ASSERT_EQ(ended, can.CapturePid()) << "the text tool got the ended capture's id";
    EXPECT_EQ(ParseReply(can.Stop())["return"], "0");
    EXPECT_FALSE(can.IsTracing());
    // Stop must have ended and reaped the text tool that now holds the id.
    EXPECT_TRUE(Reaped(ended)) << "the text tool was ended and reaped";
}
