/*
 * Exercises the Cat serial trace device in log format, together with its speed handling, using a
 * pseudo-terminal as the port. The fixture names the device after the slave node without /dev/
 * (pts/N) and labels it "port". It starts the terminal in after-boot mode, so the device has to
 * put the line into raw mode itself. Tests write bytes on the master side and poll the log under
 * TRACE_DESTINATION until it matches. Others drive SetSpeed or Handler and compare the reply,
 * GetSpeed, the serialized speed and what stty reports. Stub directories on the PATH replace
 * dumpcap, serial2udp or stty whenever a test must see or control whether they run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>

#include "board-side.h"
#include "cat.h"
#include "destinations.h"
#include "owned-devices.h"
#include "test-support.h"
#include "utility.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;
using Json = nlohmann::json;

namespace {

// A pseudo-terminal stands in for the serial port: its slave node is
// "/dev/pts/N", so the device's OS name is "pts/N". It starts in the mode a
// real port has after boot (cooked, echo on): the device must set it up.
class CatPortTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::Pty pty{kelvora::test::Pty::Mode::AsAfterBoot};
    kelvora::test::OwnedDevices<TraceInterface> devices;
    // pty is declared before port, so the slave path exists when the device name is derived from
    // it.
    Cat& port = devices.Make<Cat>(pty.slave_path().substr(std::string("/dev/").size()));

    // The label "port" appears in log file names as serial_port_.
    void SetUp() override { port.SetName("port"); }
    std::string LogContent() const { return ReadFile(TRACE_DESTINATION + port.GetLogFilename()); }

    // What stty itself reports as the port's speed.
    std::string PortSpeed() const {
        // Runs the real stty on the slave node and reads its output from the returned descriptor
        // until end of file.
        const ProcessResult r = utility::process::ProcessExec({"stty", "-F", pty.slave_path(), "speed"}, 5);
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = read(r.fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        close(r.fd);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

}  // namespace

TEST_F(CatPortTest, LogHoldsWhatThePortSends) {
    EXPECT_EQ(ParseReply(port.StartLog()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(port.IsTracing());

    std::string sent;
    // Every byte value from 0 to 255, followed by lines ending in LF and in CRLF.
    for (int c = 0; c < 256; ++c) sent += static_cast<char>(c);
    sent += "line one\nline two\r\n";
    pty.Write(sent);
    // Waits until the file is named and its contents are equal; on a timeout the message shows how
    // far the log got.
    EXPECT_TRUE(WaitUntil([&] { return !port.GetLogFilename().empty() && LogContent() == sent; }, 5s))
        << "log holds " << LogContent().size() << " of " << sent.size() << " bytes";
    // An 8-digit directory, then serial_port_ with the same 8 digits (\1) and 6 more, ending in
    // .log.
    EXPECT_TRUE(std::regex_match(port.GetLogFilename(), std::regex(R"((\d{8})/serial_port_\1\d{6}\.log)")))
        << port.GetLogFilename();

    const std::string second_part = "after a pause";
    // The pause shows that a gap in traffic does not end the recording: later bytes are appended
    // to the same file.
    std::this_thread::sleep_for(100ms);
    pty.Write(second_part);
    EXPECT_TRUE(WaitUntil([&] { return LogContent() == sent + second_part; }, 5s));

    EXPECT_EQ(ParseReply(port.Stop())["return"], "0");
    EXPECT_FALSE(port.IsTracing());
}

TEST_F(CatPortTest, PortIsReadRawAtTheDeviceSpeedAndNothingGoesBack) {
    ASSERT_EQ(ParseReply(port.SetSpeed("57600"))["return"], "0");  // stty leaves the mode cooked
    // ECHO is still set here, so the raw settings checked below must come from StartLog and not
    // from SetSpeed.
    ASSERT_NE(0u, kelvora::test::SlaveSettings(pty).c_lflag & ECHO);
    ASSERT_EQ(ParseReply(port.StartLog())["return"], "0");

    const termios line = kelvora::test::SlaveSettings(pty);
    // The line runs at the speed the device was set to, in both directions.
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B57600));
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B57600));
    // No canonical mode, echo or signal keys, and no CR/LF translation, flow control or stripping
    // of the eighth bit.
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    // Exactly 8 data bits and no parity.
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    // VMIN 1 with VTIME 0 makes each read return as soon as one byte arrives, with no timer.
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 0);

    // Every byte value (CR, ^D, ^Q, ^S, DEL among them) and a line longer
    // than the kernel's line buffer.
    std::string sent;
    for (int c = 0; c < 256; ++c) sent += static_cast<char>(c);
    // 6000 letters with no newline, followed by a lone CR that a cooked line would translate.
    for (int i = 0; i < 6000; ++i) sent += static_cast<char>('a' + i % 26);
    sent += '\r';
    // Written in 1000-byte chunks: 256 + 6000 + 1 = 6257 bytes in seven writes.
    for (size_t at = 0; at < sent.size(); at += 1000) pty.Write(sent.substr(at, 1000));
    // The wait uses >= so that extra bytes also end it; the exact comparison below then reports
    // them.
    EXPECT_TRUE(WaitUntil([&] { return !port.GetLogFilename().empty() && LogContent().size() >= sent.size(); }, 5s));
    EXPECT_TRUE(LogContent() == sent) << "log holds " << LogContent().size() << " of " << sent.size() << " bytes";
    // Nothing written back to the master within 300ms shows there is no echo and no output from
    // the device.
    EXPECT_EQ("", pty.Read(300ms)) << "a recorder never writes to the line it listens to";
    EXPECT_TRUE(port.IsTracing()) << "no byte ends the recording";
}

TEST_F(CatPortTest, SecondStartInEitherFormatStartsNothing) {
    kelvora::test::StubPath stubs;
    // Recording stubs for both capture programs show whether a pcapng start ran them.
    stubs.AddRecorder("dumpcap");
    stubs.AddRecorder("serial2udp");
    ASSERT_EQ(ParseReply(port.StartLog())["return"], "0");
    // The log writer names the file after the start, so the test waits for the name before keeping
    // it.
    ASSERT_TRUE(WaitUntil([&] { return !port.GetLogFilename().empty(); }, 5s)) << "the log writer names the file";
    const std::string log_name = port.GetLogFilename();

    const Json refused{{"return", "1"}, {"status", "Device is already started !"}};
    EXPECT_EQ(ParseReply(port.StartLog()), refused);
    EXPECT_EQ(ParseReply(port.StartPcapng()), refused);
    // Neither capture program ran for the refused pcapng start.
    EXPECT_EQ("", stubs.Args("dumpcap"));
    EXPECT_EQ("", stubs.Args("serial2udp"));
    EXPECT_EQ(log_name, port.GetLogFilename()) << "a refused start names no new file";

    pty.Write("still recorded");
    // The first cat still records into the same file after both refusals.
    EXPECT_TRUE(WaitUntil([&] { return LogContent() == "still recorded"; }, 5s)) << "the first cat goes on";
}

TEST(CatStartTest, PortThatCannotBeReadLeavesTheDeviceIdle) {
    kelvora::test::TraceRoot root;
    Cat port("kelvora-no-such-port");
    // The port is set up before cat runs: the reason is the system's own.
    EXPECT_EQ(ParseReply(port.StartLog()), (Json{{"return", "2"}, {"status", "cat - No such file or directory"}}));
    EXPECT_FALSE(port.IsTracing());
    // A failed start leaves no log file name behind.
    EXPECT_EQ("", port.GetLogFilename());
}

TEST_F(CatPortTest, SpeedChangesOnlyWhenSttyAccepts) {
    // errno 22 is the reply for values refused without running stty.
    const Json kInvalid{{"return", "22"}, {"status", "stty - Invalid argument"}};
    const struct {
        std::string speed;
        Json reply;
        std::string kept;
    } steps[] = {
        {"9600", {{"return", "0"}, {"status", "OK"}}, "9600"},
        {"bogus", kInvalid, "9600"},
        {"", kInvalid, "9600"},
        // stty options in the speed's place must not reach stty.
        {"raw", kInvalid, "9600"},
        {"-echo", kInvalid, "9600"},
        {"115200 ", kInvalid, "9600"},
        {"09600", kInvalid, "9600"},
        {"0", kInvalid, "9600"},  // would hang the line up
        {"4294967296", kInvalid, "9600"},
        {"12345", {{"return", "1"}, {"status", "stty - Operation not permitted"}}, "9600"},  // no such rate
        {"57600", {{"return", "0"}, {"status", "OK"}}, "57600"},
    };
    // Steps run in order on one device, so the kept value is the last accepted speed: 9600 from
    // the first step until 57600 is accepted in the last; 12345 reaches stty and fails.
    for (const auto& step : steps) {
        SCOPED_TRACE("speed \"" + step.speed + "\"");
        // The reply, the stored speed, the serialized speed and the port itself must all agree
        // after each step.
        EXPECT_EQ(ParseReply(port.SetSpeed(step.speed)), step.reply);
        EXPECT_EQ(step.kept, port.GetSpeed());
        EXPECT_EQ(step.kept, ParseReply(port.Serialize()->Dump())["speed"]);
        EXPECT_EQ(step.kept, PortSpeed()) << "the port itself";
    }
}

TEST_F(CatPortTest, UnchangedSpeedRunsNoSttyOnALiveLine) {
    // The real stty, with every run written down.
    kelvora::test::StubPath stubs;
    const std::string stty = std::filesystem::exists("/usr/bin/stty") ? "/usr/bin/stty" : "/bin/stty";
    // The stub appends its arguments to stty.args and then execs the real stty, so the line really
    // changes when it runs.
    stubs.Add("stty", "printf '%s\\n' \"$*\" >> '" + stubs.dir() + "/stty.args'\nexec " + stty + " \"$@\"");
    const auto SttyRan = [&] {
        const bool ran = !stubs.Args("stty").empty();
        // The record is removed after each check, so each step sees only its own runs.
        std::filesystem::remove(stubs.dir() + "/stty.args");
        return ran;
    };
    using Request = std::unordered_map<std::string, std::string>;
    const auto SetSpeed = [](const std::string& speed) {
        return Request{{"device_command", "set_speed"}, {"value", speed}};
    };
    const std::string saved = R"({"enabled":true,"device_name":"port","extension":"log","speed":"57600"})";
    const Json ok{{"return", "0"}, {"status", "OK"}};
    // The device begins at 115200, so asking for 115200 runs no stty and 57600 runs it once. Every
    // later step names 57600 and must run none, including the start and the load made while
    // recording.
    const struct {
        const char* what;
        std::function<std::string()> run;
        bool runs_stty;
    } steps[] = {
        {"the speed it has", [&] { return port.Handler(SetSpeed("115200")); }, false},
        {"a new speed", [&] { return port.Handler(SetSpeed("57600")); }, true},
        {"start with the speed it has",
         [&] {
             // A start that carries a speed equal to the current one.
             return port.Handler({{"device_command", "start"}, {"speed", "57600"}});
         },
         false},
        {"load of the same speed while recording", [&] { return port.Deserialize(saved); }, false},
        {"same speed while recording", [&] { return port.Handler(SetSpeed("57600")); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(ParseReply(step.run()), ok);
        EXPECT_EQ(SttyRan(), step.runs_stty);
    }
    // The start step left the device recording; the write below shows the requests without stty
    // did not disturb the live line.
    ASSERT_TRUE(port.IsTracing());
    pty.Write("still recording\n");
    EXPECT_TRUE(WaitUntil([&] { return LogContent() == "still recording\n"; }, 5s)) << LogContent();
    EXPECT_EQ("57600", PortSpeed());
}

TEST(CatSpeedTest, MissingPortKeepsTheSpeed) {
    // A name with no node under /dev, so stty fails.
    Cat port("kelvora-no-such-port");
    EXPECT_EQ(ParseReply(port.SetSpeed("9600")), (Json{{"return", "1"}, {"status", "stty - Operation not permitted"}}));
    // The failed change keeps the default 115200.
    EXPECT_EQ("115200", port.GetSpeed());
}

TEST_F(CatPortTest, SttyKilledAtItsLimitIsAFailureAndKeepsTheSpeed) {
    ASSERT_EQ(ParseReply(port.SetSpeed("9600")), (Json{{"return", "0"}, {"status", "OK"}}));
    kelvora::test::StubPath stubs;
    // The stub sleeps far past the device's limit, so stty is ended by that limit.
    stubs.Add("stty", "exec sleep 30");
    const Json reply = ParseReply(port.Handler({{"device_command", "set_speed"}, {"value", "57600"}}));
    // errno 62 with stty named is the reply for a run ended at its limit.
    EXPECT_EQ(reply, (Json{{"return", "62"}, {"status", "stty - Timer expired"}}));
    EXPECT_EQ("9600", port.GetSpeed());
    // The serialized form keeps the old speed as well.
    EXPECT_EQ("9600", ParseReply(port.Serialize()->Dump())["speed"]) << "a saved platform would carry it";
}
