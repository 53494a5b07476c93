// The real daemon program: start-up, its log, its device and format lists.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "appliance.h"
#include "process-mark.h"
#include "tcp-peer.h"

using namespace std::chrono_literals;
using kelvora::test::Appliance;
using kelvora::test::BoardSimulator;
using kelvora::test::ChildReaper;
using kelvora::test::DaemonProcess;
using kelvora::test::FakeMachine;
using nlohmann::json;

namespace {

bool IsEmptyList(const json& list) { return list.is_null() || list == json::array(); }

std::string RegexEscape(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Another program listening on a TCP port of the test's own namespace.
class PortHolder {
public:
    explicit PortHolder(unsigned short port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ok =
            fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    }
    ~PortHolder() {
        if (fd >= 0) close(fd);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool listening() const { return ok; }

private:
    int fd;
    bool ok = false;
};

// A press of a board's trigger, between two readings of the wall clock.
struct Press {
    std::time_t before = 0;
    std::time_t after = 0;
};

Press PressTrigger(BoardSimulator& board) {
    Press press;
    press.before = std::time(nullptr);
    board.Send('\x11');
    press.after = std::time(nullptr);
    return press;
}

// Presses `board`'s trigger once, `delay` after it answered the enquiry.
std::future<Press> PressAfterHandshake(BoardSimulator& board, std::chrono::milliseconds delay) {
    return std::async(std::launch::async, [&board, delay] {
        if (!kelvora::test::WaitUntil([&] { return board.Received().find('\x05') != std::string::npos; }, 60s))
            return Press{};
        std::this_thread::sleep_for(delay);
        return PressTrigger(board);
    });
}

// Discovery meets, in this order, board A, two ports without a board,
// board B, the appliance's own board and the plain port ttyUSB0.
FakeMachine::Options PortsOfBoardsAndPlainPorts() {
    FakeMachine::Options options;
    options.more_usb_ports = {"ttyUSB3", "ttyUSB5", "ttyUSB6", "ttyUSB7"};
    return options;
}

std::vector<std::string> DiscoveryOrder() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb-serial/devices"))
        names.push_back(entry.path().filename().string());
    return names;
}

// Whether a trigger log line comes from `source` and is stamped within the
// seconds of `press` (the watch thread may read the byte a second later).
::testing::AssertionResult IsLineOfPress(const std::string& line, const std::string& source, const Press& press) {
    std::tm stamp{};
    stamp.tm_isdst = -1;
    const char* rest = strptime(line.c_str(), "%d.%m.%Y %H:%M:%S", &stamp);
    if (rest == nullptr || std::string(rest) != " - TRIGGER from " + source)
        return ::testing::AssertionFailure() << "not a line from " << source << ": " << line;
    const std::time_t stamped = std::mktime(&stamp);
    if (stamped < press.before || stamped > press.after + 1)
        return ::testing::AssertionFailure() << line << ": stamped " << stamped - press.before << " s after the press";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(DaemonStartupTest, ServesInfoDeviceListsAndFormats) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    const auto info = appliance.Request("/info");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.headers.at("content-type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(info.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(kelvora::test::ParseReply(info.body), json({{"version", "0.1.71"}}));

    const struct {
        const char* path;
        json expected;
    } lists[] = {
        {"/can/device_list", {"can0"}},
        {"/ethernet/device_list", {"e1a0"}},
        {"/http/device_list", {"dev0", "dev1", "dev2", "dev3", "dev4", "dev5", "dev6", "dev7", "dev8", "dev9"}},
        {"/serial/device_list", {"ttyUSB0", "ttyUSB1"}},
        {"/can/format_list", {"asc", "pcapng"}},
        {"/ethernet/format_list", {"pcapng"}},
        {"/http/format_list", {"raw", "pcapng"}},
        {"/serial/format_list", {"log", "pcapng"}},
    };
    for (const auto& row : lists) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(appliance.Get(row.path), row.expected);
    }
    EXPECT_EQ(appliance.Request("/get_format/can").body, "asc");

    // Only the port that answered the enquiry is a trigger board.
    const json triggers = appliance.Get("/trigger/device_list");
    EXPECT_NE(std::find(triggers.begin(), triggers.end(), "ttyUSB1"), triggers.end()) << triggers;
    EXPECT_EQ(std::find(triggers.begin(), triggers.end(), "ttyUSB0"), triggers.end()) << triggers;
    EXPECT_EQ(appliance.Get("/trigger/ttyUSB1/info"),
              json({{"enabled", true}, {"interface", "ttyUSB1"}, {"device_name", "ttyUSB1"}}));

    const json can = appliance.Get("/can/can0/info");
    EXPECT_EQ(can["interface"], "can0");
    EXPECT_EQ(can["device_name"], "can01");
    EXPECT_EQ(can["type"], "can");
    EXPECT_EQ(can["extension"], "asc");
    EXPECT_EQ(can["enabled"], true);
}

TEST(DaemonStartupTest, BoardGetsTheEnquiryAndThenKeepAlives) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    EXPECT_TRUE(kelvora::test::WaitUntil(
        [&] {
            const std::string received = appliance.board.Received();
            return std::count(received.begin(), received.end(), '\x06') >= 2;
        },
        std::chrono::seconds(5)));
    const std::string received = appliance.board.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0], '\x05');
    EXPECT_EQ(received.find_first_not_of('\x06', 1), std::string::npos);
}

TEST(DaemonStartupTest, WritesItsStartUpLinesToItsOwnLog) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    // The last start-up line reaches the file with the next periodic flush.
    const std::string log = appliance.DaemonLog("[Start] \tDaemon loading device ATMega\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/var/log/kelvora"))
        names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{8}_[0-9]{6}"))) << names[0];

    const struct {
        const char* level;
        const char* function;
        const char* message;
    } lines[] = {
        {"  info", "Daemon", "Daemon starting on port 8080"},
        {"  info", "LoadDevices", "Daemon loading devices"},
        {" debug", "LoadDevices", "Daemon loading device AscDump"},
        {"  info", "LoadDevices", "Daemon loading device AscDump: done"},
        {" trace", "LoadDevices", "Daemon loading device Dumpcap"},
        {" trace", "LoadDevices", "Daemon loading device Dumpcap: done"},
        {" trace", "LoadDevices", "Daemon loading device Netcat"},
        {" trace", "LoadDevices", "Daemon loading device Netcat: done"},
        {" trace", "LoadDevices", "Daemon loading device Cat"},
        {" trace", "LoadDevices", "Daemon loading device Cat: done"},
        {" trace", "LoadDevices", "Daemon loading device ATMega"},
        {" trace", "LoadDevices", "Daemon loading device ATMega: done"},
        {" trace", "LoadDevices", "Daemon loading device SWTrigger"},
        {" trace", "LoadDevices", "tDaemon loading device SWTrigger: done"},
        {"  info", "RegisterURL", "RegisterUrl"},
        {"  info", "Start", "Daemon loading device ATMega"},
    };
    std::istringstream stream(log);
    std::string line;
    for (const auto& expected : lines) {
        SCOPED_TRACE(expected.message);
        const std::regex pattern(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} [+-][0-9]{2}:[0-9]{2}\] \[)" +
                                 std::string(expected.level) + R"(\] \[ *[0-9]+\] \[daemon\.cpp:[0-9]+\] \[)" +
                                 expected.function + R"(\] \t)" + RegexEscape(expected.message));
        bool found = false;
        while (!found && std::getline(stream, line)) found = std::regex_match(line, pattern);
        EXPECT_TRUE(found) << log;
    }
}

TEST(DaemonStartupTest, AppendsToTheLogOfAnEarlierStartInTheSameSecond) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // A log for each of the coming seconds stands for an earlier start
    // within the second in which the daemon will start.
    const std::string earlier = "line of an earlier start\n";
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> prepared;
    for (int second = 0; second < 120; ++second) {
        const std::time_t when = now + second;
        std::tm local{};
        localtime_r(&when, &local);
        char path[64] = {};
        std::strftime(path, sizeof path, "/var/log/kelvora/%Y%m%d_%H%M%S", &local);
        kelvora::test::WriteFile(path, earlier);
        prepared.push_back(path);
    }
    ASSERT_TRUE(appliance.Start());

    const std::string log = appliance.DaemonLog("[Start] \tDaemon loading device ATMega\n");
    EXPECT_EQ(log.rfind(earlier, 0), 0u) << log;
    EXPECT_NE(log.find("Daemon starting on port 8080"), std::string::npos) << log;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/var/log/kelvora")) {
        ++files;
        EXPECT_NE(std::find(prepared.begin(), prepared.end(), entry.path().string()), prepared.end()) << entry.path();
    }
    EXPECT_EQ(files, prepared.size());
}

TEST(DaemonStartupTest, GoesOnWithoutThePluginsWhoseDiscoveryFails) {
    KELVORA_IN_NAMESPACE();
    FakeMachine::Options options;
    options.net_class = false;
    Appliance appliance(options);
    ASSERT_TRUE(appliance.Start());

    EXPECT_TRUE(IsEmptyList(appliance.Get("/can/device_list")));
    EXPECT_TRUE(IsEmptyList(appliance.Get("/ethernet/device_list")));
    EXPECT_EQ(appliance.Get("/http/device_list").size(), 10u);
    EXPECT_EQ(appliance.Get("/serial/device_list"), json({"ttyUSB0", "ttyUSB1"}));

    const std::string log = appliance.DaemonLog("[Start] \tDaemon loading device ATMega\n");
    EXPECT_NE(log.find("Daemon loading device AscDump failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("Daemon loading device Dumpcap failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Daemon loading device AscDump: done"), std::string::npos) << log;
    EXPECT_NE(log.find("Daemon loading device Netcat: done"), std::string::npos) << log;
}

TEST(DaemonStartupTest, EndsWithAMessageWhenItCannotOpenItsLog) {
    KELVORA_IN_NAMESPACE();
    FakeMachine::Options options;
    options.log_writable = false;
    Appliance appliance(options);
    DaemonProcess daemon("/tmp/daemon-output");

    const int status = daemon.WaitExit(std::chrono::seconds(30));
    EXPECT_GT(status, 0);
    EXPECT_LT(status, 128) << "ended by a signal";
    EXPECT_NE(daemon.Output().find("kelvora-daemon: cannot set up logging"), std::string::npos) << daemon.Output();
    EXPECT_EQ(appliance.Request("/info").status, 0);
}

TEST(DaemonStartupTest, EndsWithAMessageWhenItsPortIsTaken) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    const PortHolder other_program(8080);
    ASSERT_TRUE(other_program.listening());

    // It has loaded its devices by then, and ends as it does in service.
    DaemonProcess daemon("/tmp/daemon-output");
    const int status = daemon.WaitExit(std::chrono::seconds(60));
    EXPECT_GT(status, 0);
    EXPECT_LT(status, 128) << "ended by a signal";
    EXPECT_NE(daemon.Output().find("kelvora-daemon: cannot listen on port 8080"), std::string::npos) << daemon.Output();
    const std::string log = appliance.DaemonLog("Daemon stopped: ");
    EXPECT_NE(log.find("Daemon loading device Netcat: done"), std::string::npos) << log;
}

TEST(DaemonDiscoveryTest, TriggerDuringDiscoveryRecordsOnceEveryBoardIsFound) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance(PortsOfBoardsAndPlainPorts());
    ASSERT_EQ(DiscoveryOrder(),
              std::vector<std::string>({"ttyUSB7", "ttyUSB6", "ttyUSB5", "ttyUSB3", "ttyUSB1", "ttyUSB0"}));
    BoardSimulator board_a(appliance.machine.port("ttyUSB7"));
    BoardSimulator board_b(appliance.machine.port("ttyUSB3"));
    // A presses while the two ports after it are asked; B while ttyUSB0 is.
    auto pressed_a = PressAfterHandshake(board_a, 300ms);
    auto pressed_b = PressAfterHandshake(board_b, 300ms);
    ASSERT_TRUE(appliance.Start());
    const Press a = pressed_a.get();
    const Press b_first = pressed_b.get();

    EXPECT_EQ(appliance.Get("/trigger/device_list"), json({"software", "ttyUSB1", "ttyUSB3", "ttyUSB7"}));
    EXPECT_EQ(appliance.Get("/platform/is_active"), kelvora::test::ReplyOf("1", "ACTIVE"));
    const Press b_second = PressTrigger(board_b);

    // One recording, whose log holds each press at the time it was made.
    std::vector<std::string> logs, lines;
    EXPECT_TRUE(kelvora::test::WaitUntil(
        [&] {
            logs = Appliance::TraceFiles("trigger_");
            lines.clear();
            if (logs.size() != 1) return false;
            std::istringstream content(kelvora::test::ReadFile(logs[0]));
            for (std::string line; std::getline(content, line);) lines.push_back(line);
            return lines.size() >= 3;
        },
        10s));
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsLineOfPress(lines[0], "ttyUSB7", a));
    EXPECT_TRUE(IsLineOfPress(lines[1], "ttyUSB3", b_first));
    EXPECT_TRUE(IsLineOfPress(lines[2], "ttyUSB3", b_second));

    // The plain ports record; no recording touches a board's port.
    for (const char* plain : {"ttyUSB0", "ttyUSB5", "ttyUSB6"}) {
        SCOPED_TRACE(plain);
        EXPECT_TRUE(kelvora::test::WaitUntil(
            [&] { return !Appliance::TraceFiles(std::string("serial_") + plain + "_").empty(); }, 10s));
    }
    for (const char* board : {"ttyUSB1", "ttyUSB3", "ttyUSB7"})
        EXPECT_EQ(Appliance::TraceFiles(std::string("serial_") + board + "_"), std::vector<std::string>()) << board;
    for (const auto& log : Appliance::TraceFiles("serial_"))
        EXPECT_EQ(kelvora::test::ReadFile(log).find_first_of("\x06\x11"), std::string::npos) << log;
}

TEST(DaemonDiscoveryTest, StopDuringDiscoveryEndsWithoutRecording) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance(PortsOfBoardsAndPlainPorts());
    BoardSimulator board_a(appliance.machine.port("ttyUSB7"));
    DaemonProcess daemon("/tmp/daemon-output");
    PressAfterHandshake(board_a, 300ms).get();

    // Seconds of discovery are still ahead: the daemon ends without them.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.Terminate(), 0) << daemon.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(Appliance::TraceFiles(""), std::vector<std::string>());
    EXPECT_NE(appliance.DaemonLog("Daemon stopped").find("Daemon loading device ATMega: done"), std::string::npos);
}

// Twelve ports without a board, a second's wait each: a stop two seconds in
// asks no further port and the daemon ends within 5 s, having recorded nothing.
TEST(DaemonDiscoveryTest, StopEndsALongDiscoveryAtOnce) {
    KELVORA_IN_NAMESPACE();
    FakeMachine::Options options;
    for (int i = 10; i < 22; ++i) options.more_usb_ports.push_back("ttyUSB" + std::to_string(i));
    Appliance appliance(options);
    // Whether the daemon has asked the port for a board; what the port got is read once.
    std::map<std::string, bool> asked;
    const auto AskedSoFar = [&] {
        int count = 0;
        for (const auto& name : options.more_usb_ports) {
            if (!asked[name]) asked[name] = appliance.machine.port(name).Read(5ms).find('\x05') != std::string::npos;
            count += asked[name];
        }
        return count;
    };
    DaemonProcess daemon("/tmp/daemon-output");
    ASSERT_TRUE(kelvora::test::WaitUntil([&] { return AskedSoFar() >= 1; }, 30s));
    std::this_thread::sleep_for(1500ms);

    const int before = AskedSoFar();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.WaitExit(60s), 0) << daemon.Output();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_LT(took.count(), 5000);
    // The one the signal may have met between the count and the kill.
    EXPECT_LE(AskedSoFar(), before + 1) << "ports asked after the signal";
    EXPECT_EQ(Appliance::TraceFiles(""), std::vector<std::string>());
    EXPECT_EQ(appliance.board.Received().find('\x05'), std::string::npos) << "the last port is never reached";
}

namespace {

// The id of a process that has ended.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string ProcEntry(pid_t pid, const std::string& entry) {
    return kelvora::test::ReadFile("/proc/" + std::to_string(pid) + "/" + entry);
}

// The mark in the environment `pid` runs with.
std::string MarkOf(pid_t pid) {
    std::istringstream environment(ProcEntry(pid, "environ"));
    const std::string prefix = std::string(ProcessMark::kName) + "=";
    for (std::string entry; std::getline(environment, entry, '\0');)
        if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
    return "";
}

// What a mark names `pid` by: its id in its own pid namespace, its start
// time and that namespace.
std::string IdentityOf(pid_t pid) {
    std::istringstream status(ProcEntry(pid, "status"));
    std::string local;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("NSpid:", 0) == 0) local = line.substr(line.find_last_of(" \t") + 1);
    const std::string line = ProcEntry(pid, "stat");
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string start;
    for (int i = 3; i <= 22; ++i) fields >> start;
    struct stat ns {};
    stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns);
    return local + ":" + start + ":" + std::to_string(ns.st_ino);
}

// The one running process named `comm` among the children of `parent`.
pid_t OnlyChild(pid_t parent, const std::string& comm) {
    const auto children = ChildReaper::ChildrenOf(parent, comm);
    EXPECT_EQ(children.size(), 1u) << comm << " under " << parent;
    return children.empty() ? -1 : children[0];
}

}  // namespace

// A daemon whose starter's environment carries a mark, of a dead daemon,
// not well formed, or of a running one, leaves the starter and the
// starter's other children alone; its tools carry its own mark.
TEST(DaemonStartupTest, LeavesItsStarterAloneWhateverMarkItCarries) {
    KELVORA_IN_NAMESPACE();
    const std::string running = ProcessMark::Entry().substr(std::string(ProcessMark::kName).size() + 1);
    struct stat ns {};
    ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
    const std::string dead = std::to_string(EndedPid()) + ":12345:" + std::to_string(ns.st_ino);
    Appliance appliance;
    for (const std::string& mark :
         {dead, std::string("garbage"), std::string("1:0"), std::string("4242"), std::string("4242:1"), running}) {
        SCOPED_TRACE(mark);
        // The starter waits for the daemon beside a program of its own.
        ASSERT_TRUE(appliance.Start({"env", std::string(ProcessMark::kName) + "=" + mark, "sh", "-c",
                                     "sleep 600 & \"$0\"; status=$?; kill $!; exit $status"}));
        const pid_t starter = appliance.daemon().pid();
        const pid_t daemon = OnlyChild(starter, "kelvora-daemon");
        const pid_t sibling = OnlyChild(starter, "sleep");
        EXPECT_TRUE(ChildReaper::Running(starter));
        EXPECT_TRUE(ChildReaper::Running(sibling));

        EXPECT_EQ(appliance.Get("/can/can0/start")["return"], "0");
        const pid_t tool = OnlyChild(daemon, "ascdump");
        EXPECT_EQ(MarkOf(tool), IdentityOf(daemon));
        EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_EQ(appliance.daemon().WaitExit(std::chrono::seconds(15)), 0);
    }
}

// A second daemon started beside a recording one ends at once: the port
// the first records, its board, its tools and its files stay untouched,
// and it makes no log of its own.
TEST(DaemonSecondInstanceTest, EndsAtOnceTouchingNothing) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/start")["return"], "0");
    const std::string serial_log = appliance.LogName("/serial/ttyUSB0", true);
    ASSERT_NE(serial_log, "");
    ASSERT_TRUE(kelvora::test::WaitUntil([&] { return !appliance.board.Received().empty(); }, 10s));
    const pid_t first = appliance.daemon().pid();
    const auto tools = ChildReaper::ChildrenOf(first);
    std::string sent;
    const auto feed = [&](const std::string& when) {
        for (int i = 0; i < 500; ++i) {
            const std::string line = "line " + std::to_string(i) + " " + when + "\n";
            appliance.machine.serial().Write(line);
            sent += line;
        }
    };
    feed("before the second daemon");
    const auto traces = Appliance::TraceFiles("");
    const auto logs = std::distance(std::filesystem::directory_iterator("/var/log/kelvora"), {});

    const auto started = std::chrono::steady_clock::now();
    DaemonProcess second("/tmp/second-daemon-output");
    EXPECT_EQ(second.WaitExit(60s), 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 2000);
    EXPECT_EQ(second.Output(), "kelvora-daemon: another daemon is running (pid " + std::to_string(first) + ")\n");
    feed("after the second daemon");

    EXPECT_TRUE(kelvora::test::WaitUntil(
        [&] { return kelvora::test::ReadFile(kelvora::test::kTrace + serial_log).size() >= sent.size(); }, 5s));
    EXPECT_EQ(kelvora::test::ReadFile(kelvora::test::kTrace + serial_log), sent);
    const std::string board = appliance.board.Received();
    EXPECT_EQ(std::count(board.begin(), board.end(), '\x05'), 1) << "one enquiry, the first daemon's";
    EXPECT_EQ(Appliance::TraceFiles(""), traces) << "no recording of the second";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("/var/log/kelvora"), {}), logs);
    EXPECT_EQ(ChildReaper::ChildrenOf(first), tools);
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/status")["status"], "ACTIVE");
}

// A daemon in a pid namespace of its own that shares the mounts: its
// tools' mark names it by the ids of its namespace, and neither a second
// daemon beside it nor a clean-up of leftovers ends them.
TEST(DaemonSecondInstanceTest, ToolsOfADaemonInAnotherPidNamespaceStay) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // Its id in its namespace is one that /proc, counting the test's, gives
    // another process or none. LeakSanitizer, where built in, looks for the
    // daemon's threads by that id and cannot work there.
    ASSERT_TRUE(appliance.Start({"unshare", "--pid", "--fork", "--kill-child", "sh", "-c",
                                 "echo 31000 > /proc/sys/kernel/ns_last_pid\n"
                                 "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
                                 "\"$0\" & wait $!"}));
    const pid_t daemon = OnlyChild(OnlyChild(appliance.daemon().pid(), "sh"), "kelvora-daemon");
    kelvora::test::TcpPeer peer;
    EXPECT_EQ(appliance.Get("/http/dev0/start?ip_address=127.0.0.1&port=" + std::to_string(peer.port()))["return"],
              "0");
    ASSERT_TRUE(peer.Accept(5000ms));
    const pid_t nc = OnlyChild(daemon, "nc");
    EXPECT_EQ(MarkOf(nc), IdentityOf(daemon));

    DaemonProcess second("/tmp/second-daemon-output");
    EXPECT_EQ(second.WaitExit(60s), 1);
    EXPECT_NE(second.Output().find("another daemon is running (pid " + std::to_string(daemon) + ")"), std::string::npos)
        << second.Output();
    EXPECT_TRUE(ChildReaper::Running(nc));
    EXPECT_EQ(ProcessMark::EndLeftovers(1s), 0);
    EXPECT_TRUE(ChildReaper::Running(nc));
    EXPECT_EQ(appliance.Get("/http/dev0/status")["status"], "ACTIVE");

    EXPECT_EQ(appliance.Get("/http/dev0/stop")["return"], "0");
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_EQ(appliance.daemon().WaitExit(15s), 0);
}
