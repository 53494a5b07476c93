// The real daemon program when its volume or its life ends under it: a
// read-only trace volume, SIGTERM or SIGINT during a recording, and SIGKILL
// followed by the next daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "appliance.h"
#include "pcapng-reader.h"
#include "utility.h"

using kelvora::test::Appliance;
using kelvora::test::ChildReaper;
using kelvora::test::HttpResponse;
using kelvora::test::kTrace;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using kelvora::test::WaitUntil;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

namespace {

// Records the whole appliance, feeds the serial port and the Ethernet port,
// then sends `signal` to the daemon: it must end every capture with all its
// data in the files, exit with 0, and leave nothing running.
void StopsEveryCaptureOn(int signal) {
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    // The board's port would compete with the board for the bytes.
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("0", "OK"));
    const std::string serial_log = appliance.LogName("/serial/ttyUSB0");
    ASSERT_NE(serial_log, "");
    const std::string ethernet_log = appliance.Get("/ethernet/e1a0/status")["log_filename"];
    const auto captures = ChildReaper::ChildrenOf(appliance.daemon().pid());
    ASSERT_GE(captures.size(), 3u) << "CAN, Ethernet and serial captures";

    std::string sent;
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "line " + std::to_string(i) + " of the capture\n";
        appliance.machine.serial().Write(line);
        sent += line;
    }
    for (int i = 0; i < 5; ++i) {
        appliance.machine.SendOnEthernet("kelvora-shutdown-frame");
        std::this_thread::sleep_for(milliseconds(100));
    }
    std::this_thread::sleep_for(milliseconds(500));

    ASSERT_EQ(kill(appliance.daemon().pid(), signal), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(30)), 0);
    for (const pid_t pid : captures) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(WaitUntil([&] { return !ChildReaper::Running(pid); }, seconds(2)));
    }
    EXPECT_EQ(ReadFile(kTrace + serial_log), sent);
    // dumpcap ended as on a stop: its file is whole.
    size_t frames = 0;
    for (const auto& packet : kelvora::test::ReadPcapngPackets(kTrace + ethernet_log))
        frames += packet.payload == "kelvora-shutdown-frame";
    EXPECT_EQ(frames, 5u);
    EXPECT_NE(appliance.DaemonLog("Daemon stopped").find("Daemon stopped"), std::string::npos);

    // The next daemon finds the ports free and nothing recording.
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/platform/is_active"), ReplyOf("0", "NOT_ACTIVE"));
}

}  // namespace

TEST(DaemonShutdownTest, SigtermEndsEveryCaptureCleanly) {
    KELVORA_IN_NAMESPACE();
    StopsEveryCaptureOn(SIGTERM);
}

TEST(DaemonShutdownTest, SigintEndsEveryCaptureCleanly) {
    KELVORA_IN_NAMESPACE();
    StopsEveryCaptureOn(SIGINT);
}

TEST(DaemonShutdownTest, SignalWhileIdleEndsTheDaemon) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    ASSERT_EQ(kill(appliance.daemon().pid(), SIGTERM), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(15)), 0);
}

// SIGTERM while a client waits for a long zip archive, with the board
// sending triggers after the signal: the board stops acting first, so no
// recording starts; the archiver ends, leaving no file, and the client gets
// the failure reply; the daemon exits within 5 s.
TEST(DaemonShutdownTest, SignalDuringALongArchiveEndsItAndStartsNothing) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));
    // A stopped CAN recording of 256 MiB: zip takes seconds to pack it.
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    const std::string can_log = appliance.LogName("/can/can0", true);
    ASSERT_NE(can_log, "");
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    {
        std::ofstream log(kTrace + can_log, std::ios::app | std::ios::binary);
        log << kelvora::test::Noise(256 << 20);
    }
    const auto before = Appliance::TraceFiles("");

    auto download = std::async(std::launch::async, [] {
        return kelvora::test::HttpRequest(8080, "GET", "/platform/prepare_download", "", "", seconds(60));
    });
    // zip is under way once its temporary file grows.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(kTrace))
                if (entry.is_regular_file() && entry.file_size() > 0) return true;
            return false;
        },
        seconds(10)));
    const pid_t daemon = appliance.daemon().pid();
    ASSERT_EQ(ChildReaper::ChildrenOf(daemon, "zip").size(), 1u);

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        appliance.board.Send('\x11');
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(30)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(5));

    const auto response = download.get();
    EXPECT_EQ(Appliance::TraceFiles(""), before) << "no archive, no trigger log, no new recording";
    EXPECT_TRUE(ChildReaper::ChildrenOf(getpid(), "zip").empty());
    ASSERT_EQ(response.status, 200) << "the client waits for a reply";
    const json reply = kelvora::test::ParseReply(response.body);
    EXPECT_EQ(reply.value("return", "") + " " + reply.value("status", ""), "125 zip - Operation canceled");
}

// SIGTERM while the serial port, the Ethernet port and the CAN bus record,
// each through a tool that ignores SIGTERM, and the board is enabled: the
// daemon still exits within 5 s, the serial log holds what was sent, and no
// tool is left running.
TEST(DaemonShutdownTest, SignalEndsToolsThatIgnoreSigtermWithinFiveSeconds) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    const std::string cat = fs::exists("/usr/bin/cat") ? "/usr/bin/cat" : "/bin/cat";
    appliance.stubs.Add("cat", "trap '' TERM\nexec " + cat + " \"$@\"");
    appliance.stubs.Add("dumpcap", "trap '' TERM\nexec sleep 600");
    appliance.stubs.Add("ascdump", "trap '' TERM\nexec sleep 600");
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("0", "OK"));
    const std::string serial_log = appliance.LogName("/serial/ttyUSB0", true);
    ASSERT_NE(serial_log, "");
    const pid_t daemon = appliance.daemon().pid();
    const auto tools = ChildReaper::ChildrenOf(daemon);
    ASSERT_EQ(ChildReaper::ChildrenOf(daemon, "sleep").size(), 2u) << "the CAN and the Ethernet tool";
    ASSERT_EQ(ChildReaper::ChildrenOf(daemon, "cat").size(), 1u);
    std::string sent;
    for (int i = 0; i < 500; ++i) {
        const std::string line = "line " + std::to_string(i) + " before the signal\n";
        appliance.machine.serial().Write(line);
        sent += line;
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(kTrace + serial_log) == sent; }, seconds(5)));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(60)), 0);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_LT(took.count(), 5000);
    for (const pid_t tool : tools) {
        SCOPED_TRACE(tool);
        EXPECT_FALSE(ChildReaper::Running(tool));
    }
    EXPECT_EQ(ReadFile(kTrace + serial_log), sent);
    EXPECT_NE(appliance.DaemonLog("Daemon stopped").find("Daemon stopped"), std::string::npos);
}

// Every request answers with a reply document, also when the trace volume
// refuses to be written; an appliance-wide start still starts the devices
// that do not need the volume at once.
TEST(DaemonReadOnlyVolumeTest, RequestsAnswerFailuresAsReplies) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));
    ASSERT_EQ(mount(nullptr, "/var/kelvora", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    for (const char* path : {"/ethernet/e1a0/start", "/ethernet/e1a0/change_logfile", "/can/can0/change_logfile"}) {
        SCOPED_TRACE(path);
        const json reply = appliance.Get(path);
        EXPECT_NE(reply.value("return", "0"), "0") << reply;
        EXPECT_NE(reply.value("status", ""), "") << reply;
    }
    // dumpcap, refused its file, ends by itself: the port follows it.
    EXPECT_TRUE(
        WaitUntil([&] { return appliance.Get("/ethernet/e1a0/status")["status"] == "NOT_ACTIVE"; }, seconds(10)));

    // e1a0 fails, and the reply says so; ttyUSB0 comes after it in key order
    // and still starts.
    const json started = appliance.Get("/platform/start");
    EXPECT_EQ(started["return"], "1");
    const std::string status = started.value("status", "");
    EXPECT_EQ(status.rfind("Not started: e1a0 (dumpcap - ", 0), 0u) << status;
    EXPECT_EQ(status.find(", "), std::string::npos) << "only e1a0: " << status;
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/status")["status"], "ACTIVE");
    EXPECT_TRUE(
        WaitUntil([&] { return appliance.Get("/ethernet/e1a0/status")["status"] == "NOT_ACTIVE"; }, seconds(10)));
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
}

namespace {

// A process of the test's own, not started the way the daemon starts its tools.
pid_t StartUnmarked(const char* seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", seconds, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

}  // namespace

// The daemon dies while the serial port (pcapng), the Ethernet port and the
// CAN bus record. Its tools end with it; one that ignores SIGTERM is ended
// by the next daemon before that one serves, which leaves alone whatever is
// not an earlier daemon's. The next recording of the port gets every byte,
// and the old Ethernet file stops growing.
TEST(DaemonDeathTest, KilledDaemonLeavesNoCaptureBehind) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    appliance.stubs.Add("serial2udp", std::string("exec '") + SERIAL2UDP_PATH + "' \"$@\"");
    appliance.stubs.Add("ascdump", "trap '' TERM\nexec sleep 600");
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/set_format/pcapng"), ReplyOf("0", "OK"));
    for (const std::string device : {"/serial/ttyUSB0", "/ethernet/e1a0", "/can/can0"}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(appliance.Get(device + "/start"), ReplyOf("0", "OK"));
    }
    const std::string old_ethernet = kTrace + appliance.Get("/ethernet/e1a0/status")["log_filename"].get<std::string>();
    const auto tools = ChildReaper::ChildrenOf(appliance.daemon().pid());
    const auto stubborn = ChildReaper::ChildrenOf(appliance.daemon().pid(), "sleep");
    ASSERT_EQ(ChildReaper::ChildrenOf(appliance.daemon().pid(), "dumpcap").size(), 2u);
    ASSERT_EQ(ChildReaper::ChildrenOf(appliance.daemon().pid(), "serial2udp").size(), 1u);
    ASSERT_EQ(stubborn.size(), 1u);
    ASSERT_EQ(tools.size(), 4u);
    // Not an earlier daemon's: a process of the test, and one the test
    // started as the daemon starts its tools, whose starter still runs.
    const pid_t unmarked = StartUnmarked("600");
    const ProcessResult marked = utility::process::ProcessExec(std::vector<const char*>{"sleep", "600"}, 0);
    close(marked.fd);

    EXPECT_EQ(appliance.daemon().Kill(SIGKILL), 128 + SIGKILL);
    for (const pid_t tool : tools) {
        if (tool == stubborn[0]) continue;
        SCOPED_TRACE(tool);
        EXPECT_TRUE(WaitUntil([&] { return !ChildReaper::Running(tool); }, seconds(3))) << "ends with its daemon";
    }
    EXPECT_TRUE(ChildReaper::Running(stubborn[0]));

    ASSERT_TRUE(appliance.Start());
    EXPECT_FALSE(ChildReaper::Running(stubborn[0])) << "ended before the next daemon serves";
    EXPECT_TRUE(ChildReaper::Running(unmarked));
    EXPECT_TRUE(ChildReaper::Running(marked.pid));
    EXPECT_NE(appliance.DaemonLog("left running by an earlier daemon").find("Daemon kills sleep"), std::string::npos);

    const auto old_size = std::filesystem::file_size(old_ethernet);
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/set_format/log"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/start"), ReplyOf("0", "OK"));
    const std::string name = appliance.LogName("/serial/ttyUSB0");
    ASSERT_NE(name, "");
    std::string sent;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "line " + std::to_string(i) + " after the restart\n";
        appliance.machine.serial().Write(line);
        sent += line;
    }
    for (int i = 0; i < 5; ++i) appliance.machine.SendOnEthernet("after the restart");
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(kTrace + name).size() >= sent.size(); }, seconds(5)));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/stop")["return"], "0");
    const std::string recorded = ReadFile(kTrace + name);
    EXPECT_TRUE(recorded == sent) << "recorded " << recorded.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(std::filesystem::file_size(old_ethernet), old_size);

    for (const pid_t pid : {unmarked, static_cast<pid_t>(marked.pid)}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

namespace {

size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

}  // namespace

// An appliance start with a serial adapter whose node went away and more
// devices than the daemon's file limit allows: the reply names each device
// that did not start and why, the others record, and the daemon keeps the
// descriptors it needs to answer and to stop.
TEST(DaemonDescriptorTest, StartNamesWhatDidNotStartAndTheDaemonStaysReachable) {
    KELVORA_IN_NAMESPACE();
    kelvora::test::FakeMachine::Options options;
    std::vector<std::string> devices = {"/can/can0", "/ethernet/e1a0", "/serial/ttyUSB0"};
    for (int i = 2; i <= 21; ++i) {
        options.more_usb_ports.push_back("ttyUSB" + std::to_string(i));
        devices.push_back("/serial/ttyUSB" + std::to_string(i));
    }
    Appliance appliance(options);
    ASSERT_TRUE(appliance.Start());
    const pid_t daemon = appliance.daemon().pid();
    // The board's port and the TCP slots without a peer have nothing to
    // record: they are not named.
    // ttyUSB10 comes early in the start's order.
    ASSERT_EQ(umount("/dev/ttyUSB10"), 0);
    ASSERT_EQ(unlink("/dev/ttyUSB10"), 0);

    // Room for a dozen captures above what the idle daemon holds: fewer
    // than there are devices.
    const rlim_t room = OpenDescriptors(daemon) + 30;
    const rlimit limit{room, room};
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &limit, nullptr), 0);
    const HttpResponse started = appliance.Request("/platform/start");
    ASSERT_EQ(started.status, 200) << "no answer with the descriptors spent";
    const json reply = kelvora::test::ParseReply(started.body);
    EXPECT_EQ(reply["return"], "1") << reply;
    const std::string status = reply.value("status", "");
    EXPECT_EQ(status.rfind("Not started: ttyUSB10 (cat - No such file or directory), ", 0), 0u) << status;

    std::vector<std::string> recording, refused;
    for (const auto& device : devices) {
        SCOPED_TRACE(device);
        const std::string name = fs::path(device).filename();
        const bool named = status.find(" " + name + " (") != std::string::npos;
        if (name != "ttyUSB10") (named ? refused : recording).push_back(name);
        if (named && name != "ttyUSB10") {
            const std::string tool = name == "can0" ? "ascdump" : name == "e1a0" ? "dumpcap" : "cat";
            EXPECT_NE(status.find(name + " (" + tool + " - Too many open files)"), std::string::npos) << status;
        }
        const HttpResponse state = appliance.Request(device + "/status");
        ASSERT_EQ(state.status, 200) << "no answer with the descriptors spent";
        EXPECT_EQ(kelvora::test::ParseReply(state.body)["status"], named ? "NOT_ACTIVE" : "ACTIVE");
    }
    EXPECT_GE(recording.size(), 3u) << status;
    EXPECT_GE(refused.size(), 1u) << status;
    EXPECT_NE(std::find(refused.begin(), refused.end(), "ttyUSB9"), refused.end()) << status;
    // One line in the daemon's log for each.
    const std::string log = appliance.DaemonLog("start of ttyUSB9 failed");
    for (const auto& name : refused) EXPECT_NE(log.find("start of " + name + " failed: "), std::string::npos) << name;
    EXPECT_NE(log.find("start of ttyUSB10 failed: cat - No such file or directory"), std::string::npos) << log;

    // The captures write on while clients come and go.
    appliance.machine.serial().Write("still recording\n");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(appliance.Request("/info").status, 200) << i;
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/is_active"), ReplyOf("0", "NOT_ACTIVE"));
    EXPECT_TRUE(WaitUntil([&] { return ChildReaper::ChildrenOf(daemon).empty(); }, seconds(10)));
    EXPECT_EQ(appliance.daemon().Terminate(), 0);
}
