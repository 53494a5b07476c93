// The real daemon program when its volume or its life ends under it: a
// read-only trace volume, and SIGTERM or SIGINT during a recording.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <thread>

#include "appliance.h"
#include "pcapng-reader.h"

using kelvora::test::Appliance;
using kelvora::test::ChildReaper;
using kelvora::test::kTrace;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using kelvora::test::WaitUntil;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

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
    std::string serial_log;
    ASSERT_TRUE(WaitUntil(
        [&] {
            serial_log = appliance.Get("/serial/ttyUSB0/status")["log_filename"];
            return !serial_log.empty();
        },
        seconds(5)));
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

    // e1a0 fails; ttyUSB0 comes after it in key order and still starts.
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/status")["status"], "ACTIVE");
    EXPECT_TRUE(
        WaitUntil([&] { return appliance.Get("/ethernet/e1a0/status")["status"] == "NOT_ACTIVE"; }, seconds(10)));
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
}
