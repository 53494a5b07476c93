#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascdump.h"
#include "destinations.h"
#include "log-capture.h"
#include "owned-devices.h"
#include "pcapng-stub-test.h"
#include "stop-event.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;
using Json = nlohmann::json;

namespace {

const char* const kAscLines =
    "date Mon Dec 07 03:30:00.000 pm 2026\n"
    "   0.001000 1  123             Rx   d 2 01 02\n";

// The ip steps of a change of can0 from 2000000 to 1000000, as the stubs
// below note them.
const std::string kDown = "link|set|down|can0|";
const std::string kSetup = "link|set|can0|type|can|bitrate|500000|dbitrate|1000000|fd|on|listen-only|on|";
const std::string kUp = "link|set|up|can0|";
const std::string kOldSetup = "link|set|can0|type|can|bitrate|500000|dbitrate|2000000|fd|on|listen-only|on|";

class ASCDumpCapture : public ::testing::Test {
protected:
    ASCDumpCapture() {
        // The capture program prints a little ASC text and keeps running.
        stubs.Add("ascdump", "printf '%s\\n' \"$@\" > '" + stubs.dir() + "/ascdump.args'\nprintf '" + kAscLines +
                                 "'\nexec sleep 30");
    }
    // A dumpcap that records its words and, unless told not to, creates the
    // file after "-w" as the real one does (mode 0640).
    void AddDumpcap(bool creates_file = true) {
        stubs.Add("dumpcap", "printf '%s\\n' \"$@\" >> '" + stubs.dir() + "/dumpcap.args'\n" +
                                 (creates_file ? "eval last=\\${$#}\numask 027\n: > \"$last\"\n" : "") +
                                 "exec sleep 30");
    }
    std::string LogPath() const { return TRACE_DESTINATION + can->GetLogFilename(); }

    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    kelvora::test::OwnedDevices<TraceInterface> devices;
    ASCDump* can = &devices.Make<ASCDump>("can0");
};

}  // namespace

TEST_F(ASCDumpCapture, AscCaptureCopiesTheProgramOutputIntoTheLog) {
    EXPECT_EQ(ParseReply(can->Start()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(can->IsTracing());
    ASSERT_TRUE(WaitUntil([&] { return !can->GetLogFilename().empty() && ReadFile(LogPath()) == kAscLines; }, 5s))
        << ReadFile(LogPath());
    EXPECT_TRUE(std::regex_match(can->GetLogFilename(), std::regex(R"((\d{8})/can_can01_\1\d{6}\.asc)")))
        << can->GetLogFilename();
    EXPECT_EQ(stubs.Args("ascdump"), "can0\n") << "the OS name, not the label";

    EXPECT_EQ(ParseReply(can->Stop())["status"], "OK");
    EXPECT_FALSE(can->IsTracing());
}

TEST_F(ASCDumpCapture, SecondStartInEitherFormatStartsNothing) {
    AddDumpcap();
    ASSERT_EQ(ParseReply(can->Start())["status"], "OK");
    for (const char* format : {"asc", "pcapng"}) {
        SCOPED_TRACE(format);
        can->SetExtension(format);
        EXPECT_EQ(ParseReply(can->Start()), (Json{{"return", "1"}, {"status", "Device is already started !"}}));
    }
    EXPECT_TRUE(WaitUntil([&] { return stubs.Args("ascdump") == "can0\n"; }, 5s));
    EXPECT_EQ(stubs.Args("dumpcap"), "");
}

TEST_F(ASCDumpCapture, MissingCaptureProgramIsReportedAndLeavesTheDeviceIdle) {
    setenv("PATH", stubs.dir().c_str(), 1);  // StubPath puts the old PATH back
    std::filesystem::remove(stubs.dir() + "/ascdump");
    EXPECT_EQ(ParseReply(can->StartAsc()), (Json{{"return", "2"}, {"status", "ascdump - No such file or directory"}}));
    EXPECT_FALSE(can->IsTracing());
}

TEST_F(ASCDumpCapture, PcapngCaptureRunsDumpcapOnTheInterfaceAndOpensTheFile) {
    AddDumpcap();
    ASSERT_EQ(ParseReply(can->SetExtension("pcapng"))["status"], "OK");
    EXPECT_EQ(ParseReply(can->Start()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(can->IsTracing());
    EXPECT_TRUE(std::regex_match(can->GetLogFilename(), std::regex(R"((\d{8})/can_can01_\1\d{6}\.pcapng)")))
        << can->GetLogFilename();
    EXPECT_EQ(stubs.Args("dumpcap"), "-q\n-g\n-i\ncan0\n-w\n" + LogPath() + "\n");
    struct stat info {};
    ASSERT_EQ(stat(LogPath().c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IROTH) << "readable by others";

    EXPECT_EQ(ParseReply(can->Stop())["status"], "OK");
    EXPECT_FALSE(can->IsTracing());
}

TEST_F(ASCDumpCapture, PcapngCaptureCreatesAMissingTraceRoot) {
    AddDumpcap();
    std::filesystem::remove(TRACE_DESTINATION);
    EXPECT_EQ(ParseReply(can->StartPcapng())["status"], "OK");
    EXPECT_TRUE(std::filesystem::exists(LogPath()));
}

TEST_F(ASCDumpCapture, PcapngRestartWithinASecondDoesNotReuseTheFile) {
    AddDumpcap();
    ASSERT_EQ(ParseReply(can->StartPcapng())["status"], "OK");
    const std::string first = LogPath();
    kelvora::test::WriteFile(first, "first capture");
    can->Stop();
    ASSERT_EQ(ParseReply(can->StartPcapng())["status"], "OK");
    EXPECT_NE(LogPath(), first);
    EXPECT_EQ(ReadFile(first), "first capture") << "dumpcap would have truncated it";
}

TEST_F(ASCDumpCapture, PcapngFileThatNeverAppearsIsReportedWhileDumpcapRuns) {
    AddDumpcap(false);
    kelvora::test::LogCapture log("%! %v");
    EXPECT_EQ(ParseReply(can->StartPcapng()), (Json{{"return", "-100"}, {"status", "chmod - Unknown error -100"}}));
    EXPECT_TRUE(can->IsTracing());
    EXPECT_EQ(log.Text(), "StartPcapng [{}]StartPcapng ... done with error\n");
    EXPECT_EQ(ParseReply(can->Stop())["status"], "OK");
    EXPECT_FALSE(can->IsTracing());
}

TEST_F(ASCDumpCapture, SetSpeedStopsAtTheFirstFailingIpStep) {
    const struct {
        const char* failing;  // words of the step that fails, "" for none
        int code;
        std::string calls;
        Json reply;
    } cases[] = {
        {"", 0, kDown + "\n" + kSetup + "\n" + kUp + "\n", {{"return", "0"}, {"status", "OK"}}},
        // A link may be down even when the down step fails: it is put back.
        {"set down",
         1,
         kDown + "\n" + kOldSetup + "\n" + kUp + "\n",
         {{"return", "1"}, {"status", "ip - Operation not permitted"}}},
        // A refused rate: the old one goes back and the link comes up again.
        {"dbitrate 1000000",
         2,
         kDown + "\n" + kSetup + "\n" + kOldSetup + "\n" + kUp + "\n",
         {{"return", "2"}, {"status", "ip - No such file or directory"}}},
        {"set up",
         3,
         kDown + "\n" + kSetup + "\n" + kUp + "\n" + kOldSetup + "\n" + kUp + "\n",
         {{"return", "3"}, {"status", "ip - No such process"}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.failing);
        ASCDump device("can0");
        std::filesystem::remove(stubs.dir() + "/ip.args");
        stubs.Add("ip", "printf '%s|' \"$@\" >> '" + stubs.dir() + "/ip.args'\necho >> '" + stubs.dir() +
                            "/ip.args'\ncase \"$*\" in *'" + row.failing + "'*) exit " + std::to_string(row.code) +
                            ";; esac\nexit 0");
        kelvora::test::LogCapture log("%! %v");
        EXPECT_EQ(ParseReply(device.SetSpeed("1000000")), row.reply);
        EXPECT_EQ(stubs.Args("ip"), row.calls);
        const bool ok = row.code == 0;
        EXPECT_EQ(device.GetSpeed(), ok ? "1000000" : "2000000");
        EXPECT_EQ(ParseReply(device.Serialize()->Dump())["speed"], device.GetSpeed());
        EXPECT_EQ(log.Text(), ok ? "" : "SetSpeed [{}]\tcalling ... done with error\n");
    }
}

// The daemon stops while a rate change has the link down: the step that
// runs is cut, the old rate goes back and the link comes up, also when
// every step is slow or the cut step had taken the link down already. The
// steps that put the link back share the time the stop leaves: one that
// hangs ends, and nothing starts after that time. A stop before the change
// leaves the link alone.
TEST_F(ASCDumpCapture, StopDuringARateChangePutsTheLinkBack) {
    const std::string kNew = "dbitrate 1000000 ", kOld = "dbitrate 2000000 ";
    const auto back = kOldSetup + "\n" + kUp + "\n";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> slow;  // words of a step, its seconds
        std::chrono::milliseconds stop_after;
        std::string calls;
        std::chrono::milliseconds within;  // after the stop
    } cases[] = {
        {"new rate hangs", {{kNew, "30"}}, 300ms, kDown + "\n" + kSetup + "\n" + back, 500ms},
        {"every rate step slow", {{kNew, "1.5"}, {kOld, "1.5"}}, 300ms, kDown + "\n" + kSetup + "\n" + back, 2000ms},
        {"down returns late", {{"set down", "0.5"}}, 200ms, kDown + "\n" + back, 500ms},
        {"every step slow",
         {{"set down", "1.5"}, {kNew, "1.5"}, {kOld, "1.5"}, {"set up", "1.5"}},
         300ms,
         kDown + "\n" + back,
         3500ms},
        {"every rate step hangs",
         {{kNew, "30"}, {kOld, "30"}},
         300ms,
         kDown + "\n" + kSetup + "\n" + kOldSetup + "\n",
         TraceInterface::kRestoreWithin + 500ms},
        // Nothing touched: the link is as it was.
        {"stop before the change", {}, 0ms, "", 500ms},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ASCDump device("can0");
        StopEvent stop;
        device.EndHelpersOn(stop);
        std::filesystem::remove(stubs.dir() + "/ip.args");
        std::string slow;
        for (const auto& [words, seconds] : row.slow) slow += "*'" + words + "'*) sleep " + seconds + ";; ";
        stubs.Add("ip", "printf '%s|' \"$@\" >> '" + stubs.dir() + "/ip.args'\necho >> '" + stubs.dir() +
                            "/ip.args'\ncase \"$* \" in " + slow + "esac\nexit 0");
        std::future<void> set;
        if (row.stop_after == 0ms) {
            stop.Set();
        } else {
            set = std::async(std::launch::async, [&stop, &row] {
                std::this_thread::sleep_for(row.stop_after);
                stop.Set();
            });
        }
        EXPECT_EQ(ParseReply(device.SetSpeed("1000000")),
                  (Json{{"return", std::to_string(ECANCELED)}, {"status", "ip - Operation canceled"}}));
        if (set.valid()) set.get();
        EXPECT_LT(std::chrono::steady_clock::now() - stop.SetAt(), row.within);
        EXPECT_EQ(stubs.Args("ip"), row.calls);
        EXPECT_EQ(device.GetSpeed(), "2000000");
    }
}

TEST_F(ASCDumpCapture, SpeedThatIsNoNumberNeverTakesTheInterfaceDown) {
    stubs.AddRecorder("ip");
    for (const char* speed :
         {"", "fast", "1e6", "-1", "1000000 ", "0", "01000000", "4294967296", "10000000000000000000000"}) {
        SCOPED_TRACE(std::string("'") + speed + "'");
        EXPECT_EQ(ParseReply(can->SetSpeed(speed)), (Json{{"return", "22"}, {"status", "ip - Invalid argument"}}));
        EXPECT_EQ(can->GetSpeed(), "2000000");
    }
    // A saved description without a speed loads without touching the link.
    EXPECT_EQ(ParseReply(can->Deserialize(R"({"enabled":true,"device_name":"front","extension":"asc"})"))["status"],
              "OK");
    EXPECT_EQ(can->GetDeviceName(), "front");
    EXPECT_EQ(stubs.Args("ip"), "");
}

TEST_F(ASCDumpCapture, StartWithASpeedWhileRecordingLeavesTheLinkAlone) {
    stubs.AddRecorder("ip");
    const std::unordered_map<std::string, std::string> start{{"device_command", "start"}, {"speed", "1000000"}};
    ASSERT_EQ(ParseReply(can->Handler(start)), (Json{{"return", "0"}, {"status", "OK"}}));
    ASSERT_TRUE(can->IsTracing());
    ASSERT_NE(stubs.Args("ip"), "") << "an idle device takes the speed before it starts";
    std::filesystem::remove(stubs.dir() + "/ip.args");

    EXPECT_EQ(ParseReply(can->Handler(start)), (Json{{"return", "1"}, {"status", "Device is already started !"}}));
    EXPECT_EQ(stubs.Args("ip"), "") << "the recording's link is not taken down";
    EXPECT_TRUE(can->IsTracing());
}

TEST_F(ASCDumpCapture, UnchangedSpeedLeavesOnlyARecordingLinkAlone) {
    stubs.AddRecorder("ip");
    const auto IpRan = [&] {
        const bool ran = !stubs.Args("ip").empty();
        std::filesystem::remove(stubs.dir() + "/ip.args");
        return ran;
    };
    const Json ok{{"return", "0"}, {"status", "OK"}};
    const auto Saved = [](const std::string& speed) {
        return Json{{"enabled", true}, {"device_name", "can01"}, {"extension", "asc"}, {"speed", speed}}.dump();
    };
    using Request = std::unordered_map<std::string, std::string>;
    const auto SetSpeed = [](const std::string& speed) {
        return Request{{"device_command", "set_speed"}, {"value", speed}};
    };
    ASCDump& fresh = devices.Make<ASCDump>("can1");
    const struct {
        const char* what;
        std::function<std::string()> run;
        bool runs_ip;
    } steps[] = {
        // An idle device sets its link whenever asked: the link may have
        // gone down since, and only a recording loses frames while it is.
        {"default rate, not yet on the link", [&] { return can->Handler(SetSpeed("2000000")); }, true},
        {"same rate again", [&] { return can->Handler(SetSpeed("2000000")); }, true},
        {"load of the same rate", [&] { return can->Deserialize(Saved("2000000")); }, true},
        {"load of a new rate", [&] { return can->Deserialize(Saved("1000000")); }, true},
        {"start with the rate it has",
         [&] {
             return can->Handler({{"device_command", "start"}, {"speed", "1000000"}});
         },
         true},
        {"load of the same rate while recording", [&] { return can->Deserialize(Saved("1000000")); }, false},
        {"same rate while recording", [&] { return can->Handler(SetSpeed("1000000")); }, false},
        // Recording on what the link had at boot: the rate it is said to have
        // does not take it down either.
        {"start without a rate", [&] { return fresh.Start(); }, false},
        {"load of the default rate while recording", [&] { return fresh.Deserialize(Saved("2000000")); }, false},
        {"a new rate while recording", [&] { return fresh.Handler(SetSpeed("500000")); }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(ParseReply(step.run()), ok);
        EXPECT_EQ(IpRan(), step.runs_ip);
    }
    EXPECT_EQ(can->GetSpeed(), "1000000");
    EXPECT_EQ(fresh.GetSpeed(), "500000");
    EXPECT_TRUE(can->IsTracing());
    EXPECT_TRUE(fresh.IsTracing());
}

// An ip that keeps the link's state in a file, counts its runs, and fails
// the rate change for every rate named in the file "refused".
class ASCDumpLink : public ASCDumpCapture {
protected:
    ASCDumpLink() {
        stubs.Add("ip", "echo \"$*\" >> '" + Path("runs") + "'\n" + "for rate in $(cat '" + Path("refused") +
                            "' 2>/dev/null); do case \"$*\" in *\"dbitrate $rate \"*) exit 2;; esac; done\n" +
                            "case \"$*\" in *'set down'*) echo down > '" + Path("link") +
                            "';; *'set up'*) echo up > '" + Path("link") + "';; esac\nexit 0");
        SetLink("up");
    }
    std::string Path(const std::string& name) const { return stubs.dir() + "/ip." + name; }
    void SetLink(const std::string& state) const { kelvora::test::WriteFile(Path("link"), state + "\n"); }
    std::string Link() const { return ReadFile(Path("link")); }
    size_t Runs() const {
        const std::string runs = ReadFile(Path("runs"));
        return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }
};

TEST_F(ASCDumpLink, IdleDeviceBringsADownedLinkUpWithItsRate) {
    using Request = std::unordered_map<std::string, std::string>;
    const Request set_speed{{"device_command", "set_speed"}, {"value", "1000000"}};
    const Request start{{"device_command", "start"}, {"speed", "1000000"}};
    const Json ok{{"return", "0"}, {"status", "OK"}};
    const Json started{{"return", "1"}, {"status", "Device is already started !"}};
    const struct {
        const char* what;
        bool unplug;  // the link went down before the step (adapter plugged again)
        const Request& request;
        Json reply;
        size_t runs;  // ip runs so far
    } steps[] = {
        {"first rate", false, set_speed, ok, 3},
        {"same rate after the link went down", true, set_speed, ok, 6},
        {"start with the same rate after the link went down", true, start, ok, 9},
        // Recording at that rate: taking the link down would lose frames.
        {"same rate while recording", false, set_speed, ok, 9},
        {"start while recording", false, start, started, 9},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.unplug) SetLink("down");
        EXPECT_EQ(ParseReply(can->Handler(step.request)), step.reply);
        EXPECT_EQ(Runs(), step.runs);
        EXPECT_EQ(Link(), "up\n");
    }
    EXPECT_TRUE(can->IsTracing());
}

// The new rate is refused and so is the old one on the way back: the link
// still holds a rate it ran with, so it comes up; as that rate is unsure, the
// next change sets it again.
TEST_F(ASCDumpLink, RecordingLinkWhoseRatesAreRefusedComesUpAndIsSetAgain) {
    ASSERT_EQ(ParseReply(can->Handler({{"device_command", "start"}, {"speed", "1000000"}}))["return"], "0");
    kelvora::test::WriteFile(Path("refused"), "500000\n1000000\n");
    EXPECT_EQ(ParseReply(can->SetSpeed("500000"))["return"], "2");
    EXPECT_EQ(Link(), "up\n");
    EXPECT_EQ(can->GetSpeed(), "1000000");

    std::filesystem::remove(Path("refused"));
    const size_t before = Runs();
    EXPECT_EQ(ParseReply(can->SetSpeed("1000000")), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_EQ(Runs(), before + 3);
    EXPECT_EQ(Link(), "up\n");
    // Once the link carries the rate again, the recording keeps it untouched.
    EXPECT_EQ(ParseReply(can->SetSpeed("1000000"))["return"], "0");
    EXPECT_EQ(Runs(), before + 3);
    EXPECT_TRUE(can->IsTracing());
}

TEST_F(ASCDumpCapture, LogLinesNameThePluginSourceFile) {
    const struct {
        const char* label;
        std::function<void()> fail;
        std::string line;
    } cases[] = {
        {"ip step fails",
         [&] {
             stubs.AddRecorder("ip", 1);
             can->SetSpeed("1000000");
         },
         "SetSpeed [{}]\tcalling ... done with error"},
        {"capture file never appears",
         [&] {
             AddDumpcap(false);
             can->StartPcapng();
             can->Stop();
         },
         "StartPcapng [{}]StartPcapng ... done with error"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        kelvora::test::LogCapture log("%g|%! %v");
        row.fail();
        const std::string text = log.Text();
        const std::string source = text.substr(0, text.find('|'));
        const std::string expected_source = "modules/trace-can-ascdump/trace-can-ascdump.cpp";
        EXPECT_GE(source.size(), expected_source.size()) << text;
        EXPECT_EQ(source.substr(source.size() - std::min(source.size(), expected_source.size())), expected_source);
        EXPECT_EQ(text.substr(std::min(text.size(), source.size() + 1)), row.line + "\n");
    }
}

namespace {

class ASCDumpPcapng : public kelvora::test::PcapngStubTest {};

}  // namespace

TEST_F(ASCDumpPcapng, ChangeLogStartsANewCaptureInANewFile) {
    AddDumpcap(true);
    ASCDump can("can0");
    can.SetExtension("pcapng");
    ASSERT_EQ(ParseReply(can.Start())["return"], "0");
    ExpectRotation(can, "");
}
