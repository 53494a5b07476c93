// The real daemon program when its volume or its life ends under it: a
// read-only trace volume, SIGTERM or SIGINT during a recording, and SIGKILL
// followed by the next daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "appliance.h"
#include "pcapng-reader.h"
#include "run-program.h"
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

// Whether `pid` blocks or ignores `signal`, by its status in /proc.
bool Deaf(pid_t pid, int signal) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    const unsigned long long bit = 1ULL << (signal - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    return false;
}

enum class To { Daemon, Group };

// Records the whole appliance, feeds the serial port and the Ethernet port,
// then sends `signal` to the daemon (or to the process group it leads, its
// tools included): it must end every capture with all its data in the
// files, exit with 0, and leave nothing running.
void StopsEveryCaptureOn(int signal, To to = To::Daemon) {
    Appliance appliance;
    ASSERT_TRUE(to == To::Group ? appliance.Start({"setsid"}) : appliance.Start());
    // The board's port would compete with the board for the bytes.
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("0", "OK"));
    const std::string serial_log = appliance.LogName("/serial/ttyUSB0");
    ASSERT_NE(serial_log, "");
    const std::string ethernet_log = appliance.Get("/ethernet/e1a0/status")["log_filename"];
    const auto captures = ChildReaper::ChildrenOf(appliance.daemon().pid());
    ASSERT_GE(captures.size(), 3u) << "CAN, Ethernet and serial captures";
    // The real tools start with the stop signals neither blocked nor
    // ignored (a shell stub blocks them itself while it waits).
    for (const char* tool : {"dumpcap", "cat"})
        for (const pid_t pid : ChildReaper::ChildrenOf(appliance.daemon().pid(), tool)) {
            SCOPED_TRACE(tool);
            for (const int stop : {SIGTERM, SIGINT, SIGHUP}) EXPECT_FALSE(Deaf(pid, stop)) << "signal " << stop;
        }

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

    const pid_t daemon = appliance.daemon().pid();
    ASSERT_EQ(kill(to == To::Group ? -daemon : daemon, signal), 0);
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

// CAN interfaces can1 .. can<count - 1> beside the machine's can0.
void AddCanInterfaces(int count) {
    for (int i = 1; i < count; ++i) {
        const std::string dir = "/sys/class/net/can" + std::to_string(i);
        fs::create_directory(dir);
        kelvora::test::WriteFile(dir + "/type", "280\n");
    }
}

// Lines of the file at `path`; 0 when it does not exist.
size_t LineCount(const std::string& path) {
    const std::string text = fs::exists(path) ? ReadFile(path) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An appliance-wide start of 100 CAN devices takes about ten seconds, a
// tenth of a second each: `signal` once ten capture tools run must start no
// further one. The daemon exits 0 within 5 s, each capture it started has
// its output in its log, and no tool is left running.
void SignalDuringALongStart(int signal, bool begun_by_board) {
    Appliance appliance;
    AddCanInterfaces(100);
    const std::string starts = appliance.stubs.dir() + "/ascdump.starts";
    appliance.stubs.Add("ascdump", "echo \"$1\" >> '" + starts + "'\necho \"date $(date)\"\nexec sleep 600");
    ASSERT_TRUE(appliance.Start());
    const pid_t daemon = appliance.daemon().pid();
    std::future<kelvora::test::HttpResponse> reply;
    if (begun_by_board) {
        appliance.board.Send('\x11');
    } else {
        reply = std::async(std::launch::async, [] {
            return kelvora::test::HttpRequest(8080, "GET", "/platform/start", "", "", seconds(60));
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return LineCount(starts) >= 10; }, seconds(30)));

    const size_t started_before = LineCount(starts);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, signal), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(60)), 0);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_LT(took.count(), 5000);
    // The one start under way at the signal, and one between count and kill.
    const size_t started = LineCount(starts);
    EXPECT_LE(started, started_before + 2);
    if (reply.valid()) {
        const auto response = reply.get();
        EXPECT_EQ(response.status, 200) << "the client gets its reply";
        // Most enabled devices never started: no "OK" may say they record.
        EXPECT_EQ(kelvora::test::ParseReply(response.body),
                  ReplyOf("1", "Platform start ended: the daemon is stopping"));
    }
    EXPECT_TRUE(ChildReaper::ChildrenOf(getpid(), "sleep").empty()) << "every capture tool ended";
    const auto logs = Appliance::TraceFiles("can_");
    EXPECT_EQ(logs.size(), started);
    for (const auto& log : logs) EXPECT_EQ(ReadFile(log).rfind("date ", 0), 0u) << log;
    EXPECT_NE(appliance.DaemonLog("Daemon stopped").find("Daemon stopped"), std::string::npos);
}

// The archiver is under way once a file grows where archives are built.
bool ArchiverWrites() {
    std::error_code missing;
    for (fs::directory_iterator it(kTrace + "..staging", missing), end; !missing && it != end; it.increment(missing)) {
        std::error_code gone;
        if (it->is_regular_file(gone) && it->file_size(gone) > 0 && !gone) return true;
    }
    return false;
}

// A stopped CAN recording grown to `bytes`, which an archiver takes a while
// to pack; its log's name, empty when there is none.
std::string StoppedCanRecording(Appliance& appliance, size_t bytes) {
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    const std::string can_log = appliance.LogName("/can/can0", true);
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    if (!can_log.empty()) {
        std::ofstream log(kTrace + can_log, std::ios::app | std::ios::binary);
        log << kelvora::test::Noise(bytes);
    }
    return can_log;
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

// A hang-up (a closed terminal, or a tool asking for a reload) stops the
// daemon as SIGTERM does, sent to it alone or to its whole process group.
TEST(DaemonShutdownTest, SighupEndsEveryCaptureCleanly) {
    KELVORA_IN_NAMESPACE();
    StopsEveryCaptureOn(SIGHUP);
}

TEST(DaemonShutdownTest, SighupToTheProcessGroupEndsEveryCaptureCleanly) {
    KELVORA_IN_NAMESPACE();
    StopsEveryCaptureOn(SIGHUP, To::Group);
}

// Started with hang-ups ignored (nohup), the daemon keeps ignoring them.
TEST(DaemonShutdownTest, SighupIgnoredByTheStarterStaysIgnored) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start({"nohup"}));
    ASSERT_EQ(kill(appliance.daemon().pid(), SIGHUP), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(2)), -1);
    EXPECT_EQ(appliance.Get("/info")["version"], "0.1.71");
    EXPECT_EQ(appliance.daemon().Terminate(), 0);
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
    // 256 MiB: zip takes seconds to pack it.
    const std::string can_log = StoppedCanRecording(appliance, 256 << 20);
    ASSERT_NE(can_log, "");
    const auto before = Appliance::TraceFiles("");

    auto download = std::async(std::launch::async, [] {
        return kelvora::test::HttpRequest(8080, "GET", "/platform/prepare_download", "", "", seconds(60));
    });
    ASSERT_TRUE(WaitUntil(ArchiverWrites, seconds(10)));
    // A user's file that comes meanwhile is no archiver's.
    kelvora::test::WriteFile(kTrace + "notes.txt", "kept");
    auto kept = before;
    kept.push_back(kTrace + "notes.txt");
    std::sort(kept.begin(), kept.end());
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
    EXPECT_EQ(Appliance::TraceFiles(""), kept) << "no archive, no trigger log, no new recording";
    EXPECT_TRUE(ChildReaper::ChildrenOf(getpid(), "zip").empty());
    ASSERT_EQ(response.status, 200) << "the client waits for a reply";
    const json reply = kelvora::test::ParseReply(response.body);
    EXPECT_EQ(reply.value("return", "") + " " + reply.value("status", ""), "125 zip - Operation canceled");
}

TEST(DaemonShutdownTest, SigtermDuringAStartByAClientStartsNoFurtherDevice) {
    KELVORA_IN_NAMESPACE();
    SignalDuringALongStart(SIGTERM, false);
}

TEST(DaemonShutdownTest, SigintDuringAStartByABoardStartsNoFurtherDevice) {
    KELVORA_IN_NAMESPACE();
    SignalDuringALongStart(SIGINT, true);
}

// A load that changes three serial and two CAN speeds while stty and ip
// hang: at SIGTERM the helper that runs is ended and no further device's
// starts;
// the daemon exits 0 within 5 s and leaves no helper running.
TEST(DaemonShutdownTest, SignalDuringALoadEndsAHangingHelperAndStartsNoOther) {
    KELVORA_IN_NAMESPACE();
    kelvora::test::FakeMachine::Options options;
    options.more_usb_ports = {"ttyUSB2", "ttyUSB3"};
    Appliance appliance(options);
    AddCanInterfaces(2);
    ASSERT_TRUE(appliance.Start());
    ASSERT_EQ(appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    for (const std::string device : {"/serial/ttyUSB0", "/serial/ttyUSB2", "/serial/ttyUSB3"})
        ASSERT_EQ(appliance.Get(device + "/set_speed/57600"), ReplyOf("0", "OK")) << device;
    for (const std::string device : {"/can/can0", "/can/can1"})
        ASSERT_EQ(appliance.Get(device + "/set_speed/1000000"), ReplyOf("0", "OK")) << device;
    const std::string runs = appliance.stubs.dir() + "/helper.runs";
    for (const std::string helper : {"stty", "ip"})
        appliance.stubs.Add(helper, "echo " + helper + " >> '" + runs + "'\nexec sleep 600");
    const pid_t daemon = appliance.daemon().pid();
    auto load = std::async(std::launch::async, [] {
        return kelvora::test::HttpRequest(8080, "GET", "/platform/load/bench", "", "", seconds(60));
    });
    ASSERT_TRUE(WaitUntil([&] { return ChildReaper::ChildrenOf(daemon, "sleep").size() == 1; }, seconds(10)));
    std::this_thread::sleep_for(milliseconds(200));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(seconds(60)), 0);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_LT(took.count(), 5000);
    // The first device's down step, then its old rate, which may hang until
    // the time for putting the link back is up.
    EXPECT_EQ(ReadFile(runs), "ip\nip\n") << "the first device's helpers alone";
    EXPECT_TRUE(ChildReaper::ChildrenOf(getpid(), "sleep").empty()) << "the hanging helper ended";
    EXPECT_EQ(load.get().status, 200) << "the client gets its reply";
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
    // Its own start's answer: dumpcap's end, or, when dumpcap is slow to
    // end (a sanitizer), the file it never made.
    EXPECT_TRUE(status.rfind("Not started: e1a0 (dumpcap - ", 0) == 0 ||
                status.rfind("Not started: e1a0 (chmod - ", 0) == 0)
        << status;
    EXPECT_EQ(status.find(", "), std::string::npos) << "only e1a0: " << status;
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/status")["status"], "ACTIVE");
    EXPECT_TRUE(
        WaitUntil([&] { return appliance.Get("/ethernet/e1a0/status")["status"] == "NOT_ACTIVE"; }, seconds(10)));
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
}

namespace {

// A /var of its own, as a volume that was never set up (tmpfs `options`);
// the log folder is a writable volume of its own on it.
void VarOfItsOwn(const std::string& options = "mode=755") {
    kelvora::test::MountTmpfsKeepingBuild("/var", options);
    fs::create_directories("/var/log/kelvora");
    ASSERT_EQ(mount("tmpfs", "/var/log/kelvora", "tmpfs", 0, "mode=755"), 0);
}

void ReadOnlyVarWithoutTheDaemonsFolder() {
    ASSERT_NO_FATAL_FAILURE(VarOfItsOwn());
    ASSERT_EQ(mount(nullptr, "/var", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
}

void ReadOnlyVarWithTheDaemonsFolderALinkToNothing() {
    ASSERT_NO_FATAL_FAILURE(VarOfItsOwn());
    fs::create_directory_symlink("/var/missing", "/var/kelvora");
    ASSERT_EQ(mount(nullptr, "/var", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
}

void VarWithoutAnInodeLeft() {
    ASSERT_NO_FATAL_FAILURE(VarOfItsOwn("mode=755,nr_inodes=64"));
    fs::create_directory("/var/kelvora");
    kelvora::test::UseUpInodes("/var");
}

}  // namespace

// The trace volume takes no file of the daemon's: the daemon still serves
// and answers each failure, and a second daemon beside it still ends at
// once, naming the first.
TEST(DaemonReadOnlyVolumeTest, ServesWithoutRoomForItsFilesAndOnlyOnce) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // Each failure names what refused the folder it needed.
    const struct {
        const char* what;
        void (*make)();
        int code;
    } rows[] = {
        {"read-only without its folder", ReadOnlyVarWithoutTheDaemonsFolder, EROFS},
        {"read-only, its folder a link to nothing", ReadOnlyVarWithTheDaemonsFolderALinkToNothing, ENOENT},
        {"no inode left", VarWithoutAnInodeLeft, ENOSPC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(row.make());
        const auto on_volume = kelvora::test::Listing("/var/kelvora");
        ASSERT_TRUE(appliance.Start());
        EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}}));
        const std::string error = std::strerror(row.code);
        EXPECT_EQ(appliance.Get("/platform/save/x"), ReplyOf("1", "Cannot create /var/kelvora/platform/: " + error));
        EXPECT_EQ(appliance.Get("/trigger/set_interface/e1a0"),
                  ReplyOf("1", "Cannot write /var/kelvora/settings: " + error));
        EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
        EXPECT_TRUE(WaitUntil(
            [&] {
                return std::regex_match(appliance.Get("/can/can0/status").value("error", ""),
                                        std::regex("cannot make " + kTrace + "[0-9]{8}: " + error));
            },
            seconds(5)))
            << appliance.Get("/can/can0/status");
        EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
        // dumpcap makes no folder: its start names what refused the folder.
        EXPECT_EQ(appliance.Get("/ethernet/e1a0/start"), ReplyOf(std::to_string(row.code), "dumpcap - " + error));
        EXPECT_EQ(appliance.Get("/ethernet/e1a0/status")["status"], "NOT_ACTIVE");
        const json fired = appliance.Get("/trigger/software/trigger");
        EXPECT_TRUE(std::regex_match(
            fired.value("status", ""),
            std::regex("Trigger not logged - " + kTrace + R"([0-9]{8}/trigger_[0-9]{14}\.txt: )" + error)))
            << fired;
        EXPECT_EQ(appliance.Get("/platform/stop")["return"], "0");

        const auto started = std::chrono::steady_clock::now();
        kelvora::test::DaemonProcess second("/tmp/second-daemon-output");
        EXPECT_EQ(second.WaitExit(seconds(60)), 1);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_LT(took.count(), 2000);
        EXPECT_EQ(second.Output(),
                  "kelvora-daemon: another daemon is running (pid " + std::to_string(appliance.daemon().pid()) + ")\n");
        EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}})) << "the first still serves";
        EXPECT_EQ(kelvora::test::Listing("/var/kelvora"), on_volume);
        EXPECT_EQ(appliance.daemon().Terminate(), 0);
        fs::remove("/tmp/second-daemon-output");
    }
}

// The volume is made writable and the daemon's folder made under a running
// daemon: a second daemon started then is still refused before it touches
// anything, neither a port nor a file.
TEST(DaemonReadOnlyVolumeTest, SecondDaemonIsRefusedAfterTheVolumeTurnsWritable) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_NO_FATAL_FAILURE(ReadOnlyVarWithoutTheDaemonsFolder());
    ASSERT_TRUE(appliance.Start());
    const pid_t first = appliance.daemon().pid();
    ASSERT_EQ(mount(nullptr, "/var", nullptr, MS_REMOUNT, nullptr), 0);
    ASSERT_TRUE(fs::create_directory("/var/kelvora"));
    // The first daemon asked each port for a board before it served.
    EXPECT_NE(appliance.machine.serial().Read(milliseconds(300)).find('\x05'), std::string::npos);
    const auto logs = kelvora::test::Listing("/var/log/kelvora");

    const auto started = std::chrono::steady_clock::now();
    kelvora::test::DaemonProcess second("/tmp/second-daemon-output");
    EXPECT_EQ(second.WaitExit(seconds(60)), 1);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(second.Output(), "kelvora-daemon: another daemon is running (pid " + std::to_string(first) + ")\n");
    EXPECT_EQ(appliance.machine.serial().Read(milliseconds(300)), "") << "no enquiry on the plain port";
    const std::string board = appliance.board.Received();
    EXPECT_EQ(std::count(board.begin(), board.end(), '\x05'), 1) << "one enquiry, the first daemon's";
    EXPECT_EQ(kelvora::test::Listing("/var/log/kelvora"), logs) << "no log of the second";
    EXPECT_EQ(kelvora::test::Listing("/var/kelvora"), std::vector<std::string>());
    EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}})) << "the first still serves";
    EXPECT_EQ(appliance.daemon().Terminate(), 0);
}

// The volume turns writable under the daemon that started without its
// folder: each write makes the folders it needs, so a settings change, a
// recording, a save, a load and an archive all work without a restart.
TEST(DaemonReadOnlyVolumeTest, WorksOnceTheVolumeTurnsWritable) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_NO_FATAL_FAILURE(ReadOnlyVarWithoutTheDaemonsFolder());
    ASSERT_TRUE(appliance.Start());

    // Read-only: each write still answers its failure.
    EXPECT_EQ(appliance.Get("/trigger/set_interface/e1a0"),
              ReplyOf("1", "Cannot write /var/kelvora/settings: Read-only file system"));
    EXPECT_EQ(appliance.Get("/platform/save/bench"),
              ReplyOf("1", "Cannot create /var/kelvora/platform/: Read-only file system"));
    EXPECT_EQ(appliance.Get("/platform/prepare_download")["return"], "-3");
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string error = appliance.Get("/can/can0/status").value("error", "");
            return std::regex_match(error, std::regex("cannot make " + kTrace + "[0-9]{8}: Read-only file system"));
        },
        seconds(5)))
        << appliance.Get("/can/can0/status");
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    EXPECT_FALSE(fs::exists("/var/kelvora"));

    ASSERT_EQ(mount(nullptr, "/var", nullptr, MS_REMOUNT, nullptr), 0);
    // The settings first: their folder is the daemon's own.
    EXPECT_EQ(appliance.Get("/trigger/set_interface/e1a0"), ReplyOf("0", "OK"));
    EXPECT_EQ(kelvora::test::ParseReply(ReadFile("/var/kelvora/settings"))["trigger-interface"], "e1a0");
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    const std::string name = appliance.LogName("/can/can0", true);
    ASSERT_NE(name, "") << appliance.Get("/can/can0/status");
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(kTrace + name).find(" Rx ") != std::string::npos; }, seconds(5)));
    EXPECT_EQ(appliance.Get("/can/can0/status").value("error", ""), "");
    for (const std::string& folder : {std::string("/var/kelvora"), kTrace, kTrace + name.substr(0, 8)}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(kelvora::test::ModeOf(folder), 0755u);
    }

    EXPECT_EQ(appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    EXPECT_TRUE(fs::is_regular_file("/var/kelvora/platform/bench"));
    EXPECT_EQ(appliance.Get("/platform/load/bench"), ReplyOf("0", "OK"));
    EXPECT_EQ(kelvora::test::ParseReply(ReadFile("/var/kelvora/settings"))["platform"], "bench");
    const json archive = appliance.Get("/platform/prepare_download");
    EXPECT_EQ(archive["return"], "0") << archive;
    EXPECT_EQ(archive["status"], "OK") << archive;
    EXPECT_TRUE(fs::is_regular_file("/var/kelvora" + archive.value("filename", "/?")));
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    EXPECT_EQ(appliance.daemon().Terminate(), 0);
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

// Traces every thread of `pid` with strace, which kills the process at its
// next rename before the rename is made: as a power cut just before a file
// is put in place. Returns strace's pid once every thread is traced.
pid_t KillAtNextRename(pid_t pid) {
    const pid_t tracer = fork();
    if (tracer == 0) {
        const std::string target = std::to_string(pid);
        execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
               "inject=rename,renameat,renameat2:error=EIO:signal=KILL", "-p", target.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& task : fs::directory_iterator(tasks)) {
                const std::string status = ReadFile(task.path().string() + "/status");
                if (status.find("TracerPid:\t0\n") != std::string::npos) return false;
            }
            return true;
        },
        seconds(10)))
        << "strace attached";
    return tracer;
}

// The names in `folder`; none when it is missing.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code missing;
    for (fs::directory_iterator it(folder, missing), end; !missing && it != end; it.increment(missing))
        names.push_back(it->path().filename().string());
    return names;
}

// The names directly in the trace directory, sorted.
std::vector<std::string> TraceTop() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kTrace)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

size_t OpenDescriptors(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

}  // namespace

// The daemon dies in the middle of a write: a save and a load's settings
// write just before their rename, a tar.gz and a zip archive while the
// archiver writes (killed with it). The next daemon lists only the platforms that were saved
// and leaves no half-written file behind.
TEST(DaemonDeathTest, KillDuringAWriteLeavesNoPhantomFile) {
    KELVORA_IN_NAMESPACE();
    if (kelvora::test::RunProgram({"sh", "-c", "command -v strace"}).status != 0) GTEST_SKIP() << "needs strace";
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    const std::string platforms = "/var/kelvora/platform/";
    EXPECT_EQ(appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    const std::string saved = ReadFile(platforms + "bench");

    const struct {
        const char* request;
        const char* folder;  // where the temporary file is left
        const char* prefix;
    } writes[] = {{"/platform/save/road", "/var/kelvora/platform/..staging", "road."},
                  {"/platform/load/bench", "/var/kelvora/..staging", "settings."}};
    for (const auto& write : writes) {
        SCOPED_TRACE(write.request);
        const pid_t tracer = KillAtNextRename(appliance.daemon().pid());
        EXPECT_NE(appliance.Request(write.request).status, 200);
        EXPECT_EQ(appliance.daemon().WaitExit(seconds(10)), 128 + SIGKILL);
        waitpid(tracer, nullptr, 0);
        const auto left = Names(write.folder);
        ASSERT_EQ(left.size(), 1u) << "the temporary file of the write";
        EXPECT_EQ(left[0].rfind(write.prefix, 0), 0u) << left[0];

        ASSERT_TRUE(appliance.Start());
        EXPECT_EQ(appliance.Get("/platform/list"), json({"bench"}));
        EXPECT_TRUE(Names(write.folder).empty());
        EXPECT_EQ(ReadFile(platforms + "bench"), saved);
    }

    // A user's file named as zip names its temporary one stays all along.
    kelvora::test::WriteFile(kTrace + "zipfiles", "a user's own");
    for (const std::string kind : {"tar.gz", "zip"}) {
        SCOPED_TRACE(kind);
        const std::string can_log = StoppedCanRecording(appliance, 128 << 20);
        ASSERT_NE(can_log, "");
        const auto before = TraceTop();
        auto download = std::async(std::launch::async, [&] {
            return kelvora::test::HttpRequest(8080, "GET", "/platform/prepare_download/" + kind, "", "", seconds(60));
        });
        ASSERT_TRUE(WaitUntil(ArchiverWrites, seconds(10))) << download.get().body;
        // As a power cut: the archiver gets no chance to clean up either.
        // Held first, so that the daemon never sees it end.
        const auto archivers = ChildReaper::ChildrenOf(appliance.daemon().pid());
        for (const pid_t archiver : archivers) kill(archiver, SIGSTOP);
        EXPECT_EQ(appliance.daemon().Kill(SIGKILL), 128 + SIGKILL);
        for (const pid_t archiver : archivers) kill(archiver, SIGKILL);
        download.get();
        EXPECT_NE(TraceTop(), before) << "the archive cut short";

        ASSERT_TRUE(appliance.Start());
        EXPECT_EQ(TraceTop(), before);
    }
}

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
