/*
 * Tests Platform's control of the whole appliance. Start launches every enabled device and opens
 * one trigger log, Stop ends every device and closes that log, and Handler maps request words onto
 * these calls. Further tests fire triggers from several threads, gate a device's start to catch
 * the platform mid-start, and make devices throw or halt the platform. Stops are timed to check
 * that waits for last blocks and grace times are shared across devices rather than taken once per
 * device. Results come from the JSON replies, the devices' call logs and the trigger files found
 * under TRACE_DESTINATION.
 */
#include "platform.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "destinations.h"
#include "filesystem.h"
#include "log-capture.h"
#include "test-devices.h"
#include "test-support.h"
#include "watched-process.h"

using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const Json kOk{{"return", "0"}, {"status", "OK"}};
const Json kAlreadyStarted{{"return", "1"}, {"status", "Platform is already started !"}};
const Json kAlreadyStopped{{"return", "1"}, {"status", "Platform is already stopped !"}};
// is_active inverts the usual codes: "1" with ACTIVE when something records, and "0" with
// NOT_ACTIVE when nothing does.
const Json kActive{{"return", "1"}, {"status", "ACTIVE"}};
const Json kNotActive{{"return", "0"}, {"status", "NOT_ACTIVE"}};

// Formats a moment in local time, as the trigger log names and lines use it; the 64-byte buffer is
// ample for the formats passed here.
std::string LocalTime(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

// Trigger logs below the trace root, as paths relative to it.
std::vector<std::string> TriggerLogs() {
    std::vector<std::string> logs;
    if (!fs::exists(TRACE_DESTINATION)) return logs;
    for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION)) {
        // rfind from position 0 only looks at the start, so this is a prefix test: trigger_x.txt
        // matches, my_trigger_x.txt does not.
        if (entry.path().filename().string().rfind("trigger_", 0) == 0)
            logs.push_back(fs::relative(entry.path(), TRACE_DESTINATION).string());
    }
    return logs;
}

// Counts calls beginning with "Start", so StartPcapng counts too. For example, a log of
// StartPcapng then Stop gives 1.
size_t Starts(const kelvora::test::CallLog& calls) {
    size_t n = 0;
    for (const auto& call : calls.Get()) n += call.rfind("Start", 0) == 0;
    return n;
}

// Devices record in pcapng: each start runs a real `sleep` and no log
// writer thread outlives the test.
class PlatformTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN can0{"can0"};
    kelvora::test::TestCAN can1{"can1"};
    kelvora::test::TestEthernet eth0{"eth0"};
    std::map<std::string, TraceInterface*> traces{{"can0", &can0}, {"can1", &can1}, {"eth0", &eth0}};
    Platform platform{traces};

    PlatformTest() {
        can0.SetExtension("pcapng");
        can1.SetExtension("pcapng");
        // can1 is disabled, so an appliance start launches only can0 and eth0.
        can1.Disable();
    }
    // Stops any device still tracing, so no tool started by a failed test outlives it.
    void TearDown() override {
        for (const auto& [name, device] : traces) {
            if (device->IsTracing()) device->Stop();
        }
    }
    // Sends a request that carries only platform_command, with no detail.
    Json Command(const std::string& word) {
        std::unordered_map<std::string, std::string> request{{"platform_command", word}};
        return ParseReply(platform.Handler(request));
    }
};

// An Ethernet device whose start waits until the test opens the gate.
class GatedEthernet : public kelvora::test::TestEthernet {
public:
    using TestEthernet::TestEthernet;
    // Marks that the start has begun, then blocks until Open. The lock is released before the real
    // start runs, so AwaitEntered and Open are not held up by it.
    std::string StartPcapng() override {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        // One condition variable serves both directions, so notify_all is needed to wake whichever
        // side is waiting.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        lock.unlock();
        return TestEthernet::StartPcapng();
    }
    // The predicate also covers a start that was entered before this call, so no notification is
    // missed.
    void AwaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

}  // namespace

TEST_F(PlatformTest, StartAndStopDriveTheWholeAppliance) {
    EXPECT_EQ(Command("is_active"), kNotActive);
    EXPECT_EQ(Command("start"), kOk);
    EXPECT_TRUE(can0.IsTracing());
    EXPECT_TRUE(eth0.IsTracing());
    EXPECT_FALSE(can1.IsTracing()) << "disabled devices are skipped";
    EXPECT_EQ(Command("is_active"), kActive);
    // One start makes exactly one trigger log.
    EXPECT_EQ(TriggerLogs().size(), 1u);

    // A second start is refused without starting the devices again or opening another log.
    EXPECT_EQ(Command("start"), kAlreadyStarted);
    EXPECT_EQ(Starts(can0.calls), 1u);
    EXPECT_EQ(Starts(eth0.calls), 1u);
    EXPECT_EQ(TriggerLogs().size(), 1u);

    EXPECT_EQ(Command("stop"), kOk);
    for (const auto& [name, device] : traces) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(device->IsTracing());
    }
    EXPECT_EQ(Command("is_active"), kNotActive);
    EXPECT_EQ(Command("stop"), kAlreadyStopped);
    EXPECT_FALSE(platform.WriteTrigger("late")) << "the trigger log is closed";
}

TEST_F(PlatformTest, StopAlsoEndsDisabledDevices) {
    // A disabled device can still be started by its own request.
    can1.Start();
    ASSERT_TRUE(can1.IsTracing());
    // The appliance stop reaches can1, although it is disabled and the platform never started it.
    EXPECT_EQ(Command("stop"), kOk);
    EXPECT_FALSE(can1.IsTracing());
}

TEST(PlatformStopTest, StopAsksEveryDeviceTracingOrNot) {
    kelvora::test::TraceRoot root;
    // Notes each stop it is asked for, whatever the device answers.
    struct Counting : kelvora::test::TestEthernet {
        using TestEthernet::TestEthernet;
        std::string Stop() override {
            ++stops;
            return TestEthernet::Stop();
        }
        int stops = 0;
    };
    // One device tracing, one idle and one disabled; each must get exactly one Stop call.
    Counting tracing{"eth0"}, idle{"eth1"}, disabled{"eth2"};
    disabled.Disable();
    std::map<std::string, TraceInterface*> traces{{"eth0", &tracing}, {"eth1", &idle}, {"eth2", &disabled}};
    Platform platform(traces);
    tracing.Start();
    ASSERT_TRUE(tracing.IsTracing());
    // Stop answers kOk because one device was tracing.
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);
    for (const auto* device : {&tracing, &idle, &disabled}) {
        SCOPED_TRACE(device->GetInterfaceName());
        EXPECT_EQ(device->stops, 1);
        EXPECT_FALSE(device->IsTracing());
    }
}

TEST_F(PlatformTest, DeviceStartedByItselfCountsAsStarted) {
    can0.Start();
    // Any one device tracing makes the appliance active, even a device started by its own request.
    EXPECT_EQ(Command("is_active"), kActive);
    EXPECT_EQ(Command("start"), kAlreadyStarted);
    EXPECT_FALSE(eth0.IsTracing()) << "the other devices stay idle";
    // That device's own start opened no trigger log.
    EXPECT_TRUE(TriggerLogs().empty());
    // The appliance records: a trigger line still needs a log.
    EXPECT_TRUE(platform.WriteTrigger("board"));
    EXPECT_TRUE(platform.WriteTrigger("board"));
    // Both writes went into one log, opened by the first of them.
    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string content = ReadFile(TRACE_DESTINATION + logs[0]);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << content;

    EXPECT_EQ(Command("stop"), kOk);
    // Given a time, WriteTrigger reports as text why nothing was written.
    EXPECT_EQ(platform.WriteTrigger("board", std::time(nullptr)), "no trigger log is open");
    EXPECT_EQ(TriggerLogs().size(), 1u);
}

TEST(PlatformIdleTest, StartWithNothingToStartStillOpensTheLog) {
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN disabled{"can0"};
    disabled.Disable();
    std::map<std::string, TraceInterface*> none;
    std::map<std::string, TraceInterface*> all_disabled{{"can0", &disabled}};
    // Covers an empty map and a map whose only device is disabled.
    for (auto* traces : {&none, &all_disabled}) {
        SCOPED_TRACE(traces->size());
        Platform platform(*traces);
        EXPECT_EQ(ParseReply(platform.Start()), kOk);
        // Nothing records, so the platform is inactive and a stop answers "already stopped", yet
        // the start still counted.
        EXPECT_EQ(ParseReply(platform.IsActive()), kNotActive);
        EXPECT_EQ(ParseReply(platform.Stop()), kAlreadyStopped);
        // The log of that start stays open.
        EXPECT_TRUE(platform.WriteTrigger("board"));
    }
    EXPECT_FALSE(disabled.IsTracing());
}

TEST_F(PlatformTest, TriggerLogNameAndLines) {
    EXPECT_FALSE(platform.WriteTrigger("ttyUSB0")) << "no log before the first start";
    EXPECT_TRUE(fs::is_empty(TRACE_DESTINATION)) << "and no file is created";

    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(ParseReply(platform.Start()), kOk);
    ASSERT_TRUE(platform.WriteTrigger("ttyUSB0"));
    ASSERT_TRUE(platform.WriteTrigger("front panel"));
    const std::time_t after = std::time(nullptr);

    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    std::smatch name;
    // The log sits in a folder named by eight digits, and its name is trigger_ followed by
    // fourteen digits.
    ASSERT_TRUE(std::regex_match(logs[0], name, std::regex(R"((\d{8})/trigger_(\d{14})\.txt)"))) << logs[0];
    EXPECT_EQ(name[1].str(), name[2].str().substr(0, 8)) << "in the day's folder";
    // Fixed-width digit strings ordered from the largest unit down compare as strings in time
    // order, so the stamp lies between the moments taken around the start.
    EXPECT_GE(name[2].str(), LocalTime(before, "%Y%m%d%H%M%S"));
    EXPECT_LE(name[2].str(), LocalTime(after, "%Y%m%d%H%M%S"));

    const std::string content = ReadFile(TRACE_DESTINATION + logs[0]);
    std::smatch lines;
    ASSERT_TRUE(
        std::regex_match(content, lines,
                         std::regex("(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d) - TRIGGER from ttyUSB0\n"
                                    "(\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d) - TRIGGER from front panel\n")))
        << content;
    for (size_t i = 1; i <= 2; ++i) {
        std::tm parsed{};
        // tm_isdst of -1 lets mktime decide whether daylight saving applies, so the parsed local
        // time converts back to the right moment.
        parsed.tm_isdst = -1;
        ASSERT_NE(strptime(lines[i].str().c_str(), "%d.%m.%Y %H:%M:%S", &parsed), nullptr);
        const std::time_t when = std::mktime(&parsed);
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
    }

    ASSERT_EQ(ParseReply(platform.Stop()), kOk);
    EXPECT_FALSE(platform.WriteTrigger("ttyUSB0"));
    EXPECT_EQ(ReadFile(TRACE_DESTINATION + logs[0]), content) << "nothing written after the stop";
}

TEST(PlatformTriggerLogTest, ControlCharactersInSourceBecomeSpaces) {
    // Each control byte becomes one space and is not dropped: the NUL row keeps its length of 4,
    // and the forged text stays on the same line instead of posing as a line of its own. UTF-8
    // bytes pass through unchanged.
    struct Row {
        const char* what;
        std::string source, shown;
    } rows[] = {
        {"line breaks", "a\n01.01.2000 00:00:00 - TRIGGER from forged\r",
         "a 01.01.2000 00:00:00 - TRIGGER from forged "},
        {"vertical tab and escape", "a\vb\x1b[2Jc", "a b [2Jc"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a b "},
        {"tab", "front\tpanel", "front panel"},
        {"plain and UTF-8", "Tür links", "Tür links"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh root, so its start makes the only log that TriggerLogs finds.
        kelvora::test::TraceRoot root;
        std::map<std::string, TraceInterface*> none;
        Platform platform(none);
        platform.Start();
        ASSERT_TRUE(platform.WriteTrigger(row.source));
        const auto logs = TriggerLogs();
        ASSERT_EQ(logs.size(), 1u);
        const std::string content = ReadFile(TRACE_DESTINATION + logs[0]);
        const std::string tail = " - TRIGGER from " + row.shown + "\n";
        ASSERT_GE(content.size(), tail.size());
        EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
        // Exactly one newline: the one that ends the line.
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    }
}

TEST(PlatformFolderTest, StartCreatesTheFoldersOfTheLog) {
    kelvora::test::TraceRoot root;
    // A fresh appliance: not even the trace root exists yet.
    fs::remove(TRACE_DESTINATION);
    std::map<std::string, TraceInterface*> none;
    Platform platform(none);
    ASSERT_EQ(ParseReply(platform.Start()), kOk);
    EXPECT_TRUE(platform.WriteTrigger("board"));
    EXPECT_EQ(TriggerLogs().size(), 1u);
}

TEST(PlatformFolderTest, UnopenableLogIsNoStartFailure) {
    kelvora::test::TraceRoot root;
    // A file where the day's folder belongs.
    const std::string folder = Filesystem::GetDateFolder();
    // GetDateFolder's result ends in a separator, which is dropped here so that a regular file
    // takes the folder's own path.
    kelvora::test::WriteFile(TRACE_DESTINATION + folder.substr(0, folder.size() - 1), "");
    std::map<std::string, TraceInterface*> none;
    Platform platform(none);
    // A log that cannot be opened does not fail the start.
    EXPECT_EQ(ParseReply(platform.Start()), kOk);
    EXPECT_FALSE(platform.WriteTrigger("board"));
    EXPECT_FALSE(platform.WriteTrigger("board")) << "stays failed until the next start";
}

TEST(PlatformFolderTest, RestartKeepsTheLinesOfALogOfTheSameName) {
    kelvora::test::TraceRoot root;
    // Logs named for this second and the next few already hold a line: a
    // start that lands on one of those names must not empty it.
    const std::time_t now = std::time(nullptr);
    // Four seconds of names cover a start that crosses into the following seconds.
    for (std::time_t t = now; t <= now + 3; ++t) {
        const std::string folder = TRACE_DESTINATION + LocalTime(t, "%Y%m%d") + "/";
        fs::create_directories(folder);
        kelvora::test::WriteFile(folder + "trigger_" + LocalTime(t, "%Y%m%d%H%M%S") + ".txt", "earlier\n");
    }
    std::map<std::string, TraceInterface*> none;
    Platform platform(none);
    ASSERT_EQ(ParseReply(platform.Start()), kOk);
    ASSERT_TRUE(platform.WriteTrigger("board"));
    size_t appended = 0;
    for (const auto& log : TriggerLogs()) {
        SCOPED_TRACE(log);
        const std::string content = ReadFile(TRACE_DESTINATION + log);
        // Every log still begins with its earlier line, so a log opened under an existing name is
        // appended to and not emptied.
        EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
        appended += content.find("TRIGGER from board") != std::string::npos;
    }
    // Exactly one of those logs received the new line.
    EXPECT_EQ(appended, 1u);
}

TEST_F(PlatformTest, RequestWords) {
    struct Case {
        const char* word;
        Json reply;
    } cases[] = {
        {"is_active", kNotActive},
        {"stop", kAlreadyStopped},
        {"Start", {{"return", "2"}, {"status", "Wrong command !"}}},
        {"status", {{"return", "2"}, {"status", "Wrong command !"}}},
        {"", {{"return", "2"}, {"status", "Wrong command !"}}},
        {"start ", {{"return", "2"}, {"status", "Wrong command !"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.word + "\"");
        EXPECT_EQ(Command(c.word), c.reply);
    }
    EXPECT_FALSE(platform.IsTracing()) << "no wrong word starts anything";
    std::unordered_map<std::string, std::string> no_command;
    // A request with no platform_command at all is also a wrong command.
    EXPECT_EQ(ParseReply(platform.Handler(no_command))["status"], "Wrong command !");

    // A word with a detail reads it through the caller's map, which then
    // holds the key, empty when the route carried none.
    std::unordered_map<std::string, std::string> get{{"platform_command", "get"}};
    platform.Handler(get);
    ASSERT_EQ(get.count("platform_command_detail"), 1u);
    EXPECT_EQ(get["platform_command_detail"], "");
}

TEST_F(PlatformTest, ConcurrentTriggersStartTheApplianceOnce) {
    constexpr int kTriggers = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTriggers; ++i) {
        threads.emplace_back([this, i] {
            // What a trigger does: start when idle, then write its line.
            if (!platform.IsTracing()) platform.Start();
            platform.WriteTrigger("board" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();

    // Each device started once, although several threads may have seen the platform idle and
    // called Start.
    EXPECT_EQ(Starts(can0.calls), 1u);
    EXPECT_EQ(Starts(eth0.calls), 1u);
    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    const std::string content = ReadFile(TRACE_DESTINATION + logs[0]);
    const std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d - TRIGGER from board\d)");
    std::istringstream lines(content);
    size_t count = 0;
    // Each line matches whole, so no two writes were interleaved within a line.
    for (std::string text; std::getline(lines, text); ++count) EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The file ends in a newline and holds exactly eight lines, one for each thread.
    EXPECT_EQ(content.back(), '\n');
    EXPECT_EQ(count, static_cast<size_t>(kTriggers));
}

TEST(PlatformRaceTest, TriggerDuringAStartWritesIntoTheNewLog) {
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN first{"a-can"};
    GatedEthernet second{"b-eth"};
    // a-can sorts before b-eth, so it already records by the time b-eth blocks in its start.
    first.SetExtension("pcapng");
    std::map<std::string, TraceInterface*> traces{{first.GetInterfaceName(), &first},
                                                  {second.GetInterfaceName(), &second}};
    Platform platform(traces);
    std::thread starter([&] { platform.Start(); });
    // From here the start is held inside b-eth until Open.
    second.AwaitEntered();
    // The appliance already records: a trigger now only writes its line.
    ASSERT_TRUE(platform.IsTracing());
    // The log already exists mid-start, so the trigger's line lands in it.
    EXPECT_TRUE(platform.WriteTrigger("board"));
    second.Open();
    starter.join();

    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    // A single log: the trigger did not open a second one.
    EXPECT_NE(ReadFile(TRACE_DESTINATION + logs[0]).find(" - TRIGGER from board\n"), std::string::npos);
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);
}

// A trigger that must not wait for the start it causes: the start runs
// aside, and lines that come before it has opened its log keep their
// moments and their order.
TEST(PlatformRaceTest, TriggersAsideWaitForTheLogInTheirOrder) {
    kelvora::test::TraceRoot root;
    // a-eth sorts first, so while it blocks no device records yet.
    GatedEthernet gated{"a-eth"};
    kelvora::test::TestCAN can{"b-can"};
    can.SetExtension("pcapng");
    std::map<std::string, TraceInterface*> traces{{"a-eth", &gated}, {"b-can", &can}};
    Platform platform(traces);
    // A client's start holds the appliance before any device records.
    std::thread client([&] { platform.Start(); });
    gated.AwaitEntered();
    ASSERT_FALSE(platform.IsTracing());

    const std::time_t now = std::time(nullptr);
    const auto began = std::chrono::steady_clock::now();
    // Each call returns an empty string at once, and its line keeps the moment passed in.
    EXPECT_EQ(platform.TriggerAside("first", now - 7), "");
    EXPECT_EQ(platform.TriggerAside("second", now - 4), "");
    EXPECT_EQ(platform.TriggerAside("third", now - 2), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500)) << "no trigger waits";
    gated.Open();
    client.join();
    // The trigger's own start finds the appliance started and writes the
    // lines; a stop waits for it.
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);

    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    // Lines appear in call order, with their own moments rather than the time they were written.
    std::string expected;
    for (const auto& [source, when] : {std::pair{"first", now - 7}, {"second", now - 4}, {"third", now - 2}})
        expected += LocalTime(when, "%d.%m.%Y %H:%M:%S") + " - TRIGGER from " + source + "\n";
    EXPECT_EQ(ReadFile(TRACE_DESTINATION + logs[0]), expected);
    // The client's start and the triggers' start together launched the CAN device only once.
    EXPECT_EQ(Starts(can.calls), 1u);
}

TEST(PlatformRaceTest, TriggerAsideAfterRefusalStartsNothing) {
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN can{"can0"};
    can.SetExtension("pcapng");
    std::map<std::string, TraceInterface*> traces{{"can0", &can}};
    Platform platform(traces);
    // After RefuseTriggers, a trigger aside returns the reason as text instead of an empty string.
    platform.RefuseTriggers();
    EXPECT_EQ(platform.TriggerAside("board", std::time(nullptr)), "the daemon is stopping");
    EXPECT_EQ(ParseReply(platform.Stop()), kAlreadyStopped);
    // Not a single device call, and no log.
    EXPECT_TRUE(can.calls.Get().empty());
    EXPECT_TRUE(TriggerLogs().empty());
}

namespace {

// A device whose volume refuses its log: start and stop throw as the file
// system calls do.
class ThrowingEthernet : public kelvora::test::TestEthernet {
public:
    using TestEthernet::TestEthernet;
    // Fails the way a file system call throws on a read-only volume.
    std::string StartPcapng() override { throw ReadOnly("cannot create directory"); }
    // Stops for real first and then throws, so the device ends even though its stop reports an
    // error.
    std::string Stop() override {
        TestEthernet::Stop();
        throw ReadOnly("cannot remove");
    }

private:
    // Carries the read-only error code, whose message the tests look for in the log.
    static fs::filesystem_error ReadOnly(const char* what) {
        return fs::filesystem_error(what, TRACE_DESTINATION, std::make_error_code(std::errc::read_only_file_system));
    }
};

}  // namespace

TEST(PlatformFailureTest, ADeviceThatThrowsStopsNoOtherDevice) {
    kelvora::test::TraceRoot root;
    kelvora::test::LogCapture log;
    kelvora::test::TestEthernet first{"a-eth"}, last{"c-eth"};
    ThrowingEthernet throwing{"b-eth"};
    std::map<std::string, TraceInterface*> traces{{"a-eth", &first}, {"b-eth", &throwing}, {"c-eth", &last}};
    Platform platform(traces);

    const Json reply = ParseReply(platform.Start());
    EXPECT_EQ(reply["return"], "1");
    // The reply begins with the failing device's name, followed by its reason in parentheses.
    EXPECT_EQ(reply["status"].get<std::string>().rfind("Not started: b-eth (", 0), 0u) << reply;
    EXPECT_TRUE(first.IsTracing());
    EXPECT_TRUE(last.IsTracing()) << "the devices after the failing one start too";
    EXPECT_NE(log.Text().find("b-eth"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Read-only file system"), std::string::npos) << log.Text();

    // The exception from b-eth's Stop neither fails the stop nor keeps the other devices running.
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);
    EXPECT_FALSE(first.IsTracing());
    EXPECT_FALSE(last.IsTracing());
    EXPECT_FALSE(platform.WriteTrigger("board")) << "the trigger log is closed";
}

namespace {

// A device with nothing to record (a TCP slot without a peer).
class NotSetUpCAN : public kelvora::test::TestCAN {
public:
    using TestCAN::TestCAN;
    // Reports a device that cannot record; the start skips it without logging a failure.
    bool IsSetUp() const override { return false; }
};

}  // namespace

// Whoever starts the appliance learns which enabled devices do not record
// and why; the others record and the trigger log is open all the same.
TEST(PlatformFailureTest, StartNamesEachDeviceThatDidNotStart) {
    kelvora::test::TraceRoot root;
    kelvora::test::LogCapture log;
    kelvora::test::TestEthernet first{"a-eth"}, last{"e-eth"};
    kelvora::test::TestCAN refused{"b-can"}, disabled{"d-can"};
    NotSetUpCAN unset{"f-can"};
    ThrowingEthernet throwing{"c-eth"};
    // The disabled and unset devices also get a tool that does not exist, so they too would fail
    // if the start launched them.
    refused.text_command = disabled.text_command = unset.text_command = {"kelvora-no-such-tool"};
    disabled.Disable();
    std::map<std::string, TraceInterface*> traces{{"a-eth", &first},    {"b-can", &refused}, {"c-eth", &throwing},
                                                  {"d-can", &disabled}, {"e-eth", &last},    {"f-can", &unset}};
    Platform platform(traces);

    const Json reply = ParseReply(platform.Start());
    EXPECT_EQ(reply["return"], "1");
    const std::string thrown = fs::filesystem_error("cannot create directory", TRACE_DESTINATION,
                                                    std::make_error_code(std::errc::read_only_file_system))
                                   .what();
    // Only the enabled, set-up devices that failed are named, in key order, each with its reason:
    // the missing tool's name, or the exception's what().
    EXPECT_EQ(reply["status"], "Not started: b-can (kelvora-no-such-tool), c-eth (" + thrown + ")");
    EXPECT_TRUE(first.IsTracing());
    EXPECT_TRUE(last.IsTracing());
    EXPECT_EQ(ParseReply(platform.IsActive()), kActive);
    EXPECT_EQ(TriggerLogs().size(), 1u);
    EXPECT_TRUE(platform.WriteTrigger("board"));
    const auto lines = log.Lines();
    // b-can and c-eth each log one start failure, while the disabled and not-set-up devices log
    // none.
    for (const char* name : {"b-can", "c-eth", "d-can", "f-can"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.find(std::string("start of ") + name + " failed") != std::string::npos;
                                }),
                  name == std::string("b-can") || name == std::string("c-eth") ? 1 : 0)
            << log.Text();
    }
    EXPECT_EQ(ParseReply(platform.Start()), kAlreadyStarted);
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);
}

namespace {

// A device whose start is overtaken by the daemon's stop.
class HaltingEthernet : public kelvora::test::TestEthernet {
public:
    // Holds the platform it halts; because it needs the platform first, it joins the map only
    // afterwards.
    HaltingEthernet(const std::string& name, Platform& platform) : TestEthernet(name), platform(platform) {}
    // Halts the platform before trying to launch; the test expects nothing to be running
    // afterwards.
    std::string StartPcapng() override {
        platform.Halt();
        return RunPcapng();
    }

private:
    Platform& platform;
};

}  // namespace

// A start that the daemon's stop ends says so, names the devices that failed
// before it, and launches no tool after it; one that runs to its end with
// every device started answers "OK".
TEST(PlatformFailureTest, StartEndedByTheStopSaysSoAndStartsNothingAfter) {
    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN refused{"a-can"};
    kelvora::test::TestEthernet last{"c-eth"};
    refused.text_command = {"kelvora-no-such-tool"};
    std::map<std::string, TraceInterface*> traces{{"a-can", &refused}, {"c-eth", &last}};
    Platform platform(traces);
    HaltingEthernet halting{"b-eth", platform};
    // Added after the platform was built, and the start still reaches it.
    traces.emplace("b-eth", &halting);
    for (const auto& [name, device] : traces) device->EndHelpersOn(platform.Halted());

    // The order is a-can, b-eth, c-eth: a-can fails first, b-eth halts the platform, and c-eth is
    // never asked.
    EXPECT_EQ(
        ParseReply(platform.Start()),
        (Json{{"return", "1"},
              {"status", "Platform start ended: the daemon is stopping. Not started: a-can (kelvora-no-such-tool)"}}));
    EXPECT_FALSE(halting.IsTracing()) << "no tool launched after the stop";
    // b-eth was entered only through StartPcapng.
    EXPECT_EQ(halting.calls.Get(), std::vector<std::string>{"StartPcapng"});
    EXPECT_FALSE(last.IsTracing());
    EXPECT_TRUE(last.calls.Get().empty());
    // After the halt, even a device's own start is refused before it makes any call.
    EXPECT_EQ(ParseReply(last.Start()),
              (Json{{"return", "1"}, {"status", "Device start ended: the daemon is stopping"}}));
    EXPECT_TRUE(last.calls.Get().empty()) << "refused before it began";
}

// Puts a feeder end that fails for one device into a platform's stop.
class PlatformTestAccess {
public:
    // Replaces the platform's endFeeder with one that calls fail first for the chosen device. When
    // fail throws, this wrapper skips the real EndFeeder for that device; every other device gets
    // the real one.
    static void FailFeederEnd(Platform& platform, const TraceInterface* failing, std::function<void()> fail) {
        platform.endFeeder = [failing, fail](TraceInterface& device, PcapngCapture::KillAt kill_at) {
            if (&device == failing) fail();
            device.EndFeeder(kill_at);
        };
    }
};

TEST(PlatformFailureTest, AFeederEndThatFailsStopsNoOtherDevice) {
    // One standard error with a system code, one runtime_error during a shutdown, and an int,
    // which has no message, so only the device's name can be logged.
    const struct {
        const char* what;
        bool shutdown;  // with a kill time, as the daemon's destructor stops
        std::function<void()> fail;
        const char* logged;
    } cases[] = {
        {"appliance stop", false,
         [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
         "Resource deadlock avoided"},
        {"shutdown", true, [] { throw std::runtime_error("feeder end failed"); }, "feeder end failed"},
        {"no standard exception", false, [] { throw 42; }, "b-eth"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        kelvora::test::TraceRoot root;
        kelvora::test::LogCapture log;
        kelvora::test::TestEthernet first{"a-eth"}, failing{"b-eth"}, last{"c-eth"};
        // A background sleep gives each device a real feeder process to end.
        for (auto* device : {&first, &failing, &last}) device->background_command = {"sleep", "30"};
        std::map<std::string, TraceInterface*> traces{{"a-eth", &first}, {"b-eth", &failing}, {"c-eth", &last}};
        Platform platform(traces);
        PlatformTestAccess::FailFeederEnd(platform, &failing, row.fail);
        ASSERT_EQ(ParseReply(platform.Start()), kOk);

        // Left unset for an appliance stop; a shutdown gets a kill time two seconds ahead.
        PcapngCapture::KillAt kill_at;
        if (row.shutdown) kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string reply;
        EXPECT_NO_THROW(reply = platform.Stop(kill_at));
        EXPECT_EQ(ParseReply(reply), kOk);
        // Even b-eth's feeder, whose wrapped end threw, is gone after the stop.
        for (const auto* device : {&first, &failing, &last}) {
            SCOPED_TRACE(device->GetInterfaceName());
            EXPECT_FALSE(device->IsTracing());
            EXPECT_EQ(device->BackgroundPid(), 0) << "the feeder ended too";
        }
        EXPECT_NE(log.Text().find("b-eth"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(row.logged), std::string::npos) << log.Text();
        EXPECT_FALSE(platform.WriteTrigger("board")) << "the trigger log is closed";
    }
}

TEST_F(PlatformTest, FilesInUseAreTheOpenLogs) {
    EXPECT_TRUE(platform.FilesInUse().empty());
    ASSERT_EQ(Command("start"), kOk);
    const auto logs = TriggerLogs();
    ASSERT_EQ(logs.size(), 1u);
    auto files = platform.FilesInUse();
    // FilesInUse's order is not relied on, so both lists are sorted.
    std::sort(files.begin(), files.end());
    // The trigger log plus the logs of the two enabled devices; can1 is disabled.
    std::vector<std::string> expected{TRACE_DESTINATION + logs[0], TRACE_DESTINATION + can0.GetLogFilename(),
                                      TRACE_DESTINATION + eth0.GetLogFilename()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    ASSERT_EQ(Command("stop"), kOk);
    EXPECT_TRUE(platform.FilesInUse().empty());
}

// A stop lets each file capture write its last block; an appliance stop
// does that wait once for all its devices, after every feeder has ended.
TEST(PlatformStopTest, FileCapturesAreWaitedForOnceTogether) {
    kelvora::test::TraceRoot root;
    // The map holds raw pointers, and unique_ptr keeps each device's address fixed while the
    // vector grows.
    std::vector<std::unique_ptr<kelvora::test::TestEthernet>> ports;
    std::map<std::string, TraceInterface*> traces;
    for (const char* name : {"eth0", "eth1", "eth2", "eth3"}) {
        ports.push_back(std::make_unique<kelvora::test::TestEthernet>(name));
        ports.back()->background_command = {"sleep", "30"};
        traces[name] = ports.back().get();
    }
    Platform platform(traces);

    // A single device's own stop takes at least one block time.
    ASSERT_EQ(ParseReply(ports[0]->Start())["return"], "0");
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ParseReply(ports[0]->Stop())["return"], "0");
    EXPECT_GE(std::chrono::steady_clock::now() - began, PcapngCapture::kBlockTime) << "a stop waits for the last block";

    ASSERT_EQ(ParseReply(platform.Start()), kOk);
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(ParseReply(platform.Stop()), kOk);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, PcapngCapture::kBlockTime);
    // Four separate waits would take at least four block times, so under three means one shared
    // wait plus slack.
    EXPECT_LT(took, 3 * PcapngCapture::kBlockTime) << "one wait, not one for each of the four";
    for (const auto& port : ports) EXPECT_FALSE(port->IsTracing());
}

// Tools and feeders that ignore SIGTERM, in text and in file captures: an
// appliance stop sends their SIGTERMs at once, one grace time for the
// feeders and one for the tools, not one for each process; a stop with a kill time (a shutdown) has them all gone by
// then. Either way every process is reaped.
TEST(PlatformStopTest, StubbornToolsEndTogetherAndByTheKillTime) {
    using Clock = std::chrono::steady_clock;
    // The shell ignores SIGTERM and then execs sleep, which keeps that disposition, so only
    // SIGKILL ends it.
    const std::vector<std::string> stubborn{"sh", "-c", "trap '' TERM; exec sleep 30"};
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> kill_after;
        std::chrono::milliseconds within;
    };
    // An appliance stop must finish within two grace times plus slack, one for the feeders and one
    // for the tools. A shutdown with a kill time one second ahead must finish within 1.5 seconds.
    for (const Case& row : {Case{"appliance stop", std::nullopt, 2 * WatchedProcess::kGrace + std::chrono::seconds(2)},
                            Case{"shutdown", std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)}}) {
        SCOPED_TRACE(row.name);
        kelvora::test::TraceRoot root;
        kelvora::test::TestCAN can0{"can0"};
        kelvora::test::TestEthernet eth0{"eth0"}, eth1{"eth1"};
        can0.text_command = stubborn;
        eth0.pcapng_command = stubborn;
        eth1.pcapng_command = stubborn;
        eth1.background_command = stubborn;
        std::map<std::string, TraceInterface*> traces{{"can0", &can0}, {"eth0", &eth0}, {"eth1", &eth1}};
        Platform platform(traces);
        ASSERT_EQ(ParseReply(platform.Start()), kOk);
        // Four processes: three tools and eth1's feeder.
        const std::vector<int> pids{can0.CapturePid(), eth0.CapturePid(), eth1.CapturePid(), eth1.BackgroundPid()};
        for (const int pid : pids) ASSERT_GT(pid, 0);
        // The shell has become sleep, SIGTERM still ignored.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const auto began = Clock::now();
        PcapngCapture::KillAt kill_at;
        if (row.kill_after) kill_at = began + *row.kill_after;
        EXPECT_EQ(ParseReply(platform.Stop(kill_at)), kOk);
        const auto took = Clock::now() - began;
        EXPECT_LT(took, row.within);
        // Because every process ignores SIGTERM, a shutdown lasts about the full kill time,
        // allowing 10 ms of clock slack.
        if (row.kill_after) {
            EXPECT_GE(took, *row.kill_after - std::chrono::milliseconds(10));
        }
        // kill with signal 0 fails once the process is gone, whereas a zombie would still answer,
        // so -1 means it was reaped.
        for (const int pid : pids) {
            SCOPED_TRACE(pid);
            EXPECT_EQ(kill(pid, 0), -1) << "reaped, not a zombie";
        }
        EXPECT_FALSE(can0.IsTracing());
        EXPECT_FALSE(eth0.IsTracing());
        EXPECT_FALSE(eth1.IsTracing());
    }
}

// A shutdown's kill time leaves a tool that ends on SIGTERM its wait for
// the last block.
TEST(PlatformStopTest, KillTimeKeepsTheLastBlockWait) {
    kelvora::test::TraceRoot root;
    kelvora::test::TestEthernet eth0{"eth0"};
    eth0.background_command = {"sleep", "30"};
    std::map<std::string, TraceInterface*> traces{{"eth0", &eth0}};
    Platform platform(traces);
    ASSERT_EQ(ParseReply(platform.Start()), kOk);
    const auto began = std::chrono::steady_clock::now();
    // The kill time is three seconds out.
    EXPECT_EQ(ParseReply(platform.Stop(began + std::chrono::seconds(3))), kOk);
    const auto took = std::chrono::steady_clock::now() - began;
    // The stop still waits for the last block, even though a kill time is set.
    EXPECT_GE(took, PcapngCapture::kBlockTime);
    EXPECT_LT(took, std::chrono::seconds(2)) << "a tool that ends on SIGTERM is not held to the kill time";
    EXPECT_FALSE(eth0.IsTracing());
}
