/*
 * Exercises trigger devices against a Platform that owns one test Ethernet trace device. Scripted
 * wraps a trigger class so that its watch thread, CheckForTrigger, acts on events the test pushes;
 * TestDisplay adds recorded Print and KeepAlive calls for the display kind. A trigger on an
 * enabled device starts the platform's recording once and appends a timestamped line to a trigger_
 * log under the trace destination, and the tests read those files back. Further tests cover
 * holding, releasing and refusing triggers, unwritable logs, escaping in log messages, watch and
 * keep-alive thread lifetimes, and the settings document that picks the display's interface.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include "destinations.h"
#include "platform.h"
#include "test-devices.h"
#include "test-support.h"
#include "trigger-interface.h"
#include "trigger-lcd-interface.h"
#include "utility.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;
using Json = nlohmann::json;
using Request = std::unordered_map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

const Json kOk{{"return", "0"}, {"status", "OK"}};
const Json kWrongCommand{{"return", "2"}, {"status", "Wrong command !"}};
const Json kDisabled{{"return", "1"}, {"status", "DEVICE_DISABLED"}};

// What the test makes a device do on its watch thread: 't' fires the
// trigger, 'a' asks a display for the address.
class Events {
public:
    // notify_all under the lock wakes a Pop that is waiting on an empty queue.
    void Push(char event) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(event);
        arrived.notify_all();
    }
    // The next event, or 0 when none came within a short wait.
    char Pop() {
        std::unique_lock<std::mutex> lock(mutex);
        // The 10 ms bound returns 0 often enough for the watch loop to recheck IsEnabled, so a
        // disable ends the loop soon; the predicate guards against spurious wakeups.
        if (!arrived.wait_for(lock, 10ms, [this] { return !queue.empty(); })) return 0;
        const char event = queue.front();
        queue.pop_front();
        return event;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<char> queue;
};

template <class Base>
class Scripted : public Base {
public:
    Scripted(const std::string& name, Platform& platform) : Base(name, platform) {}
    // Disabling first ends the watch thread while the event queue and counters it uses still
    // exist, since they are destroyed before Base's destructor runs.
    ~Scripted() override { this->Disable(); }

    void Send(char event) { events.Push(event); }
    int WatchStarts() const { return watch_starts; }
    int WatchEnds() const { return watch_ends; }
    int Handled() const { return handled; }

    // Runs as the watch thread until the device is disabled, each pass waiting at most 10 ms for
    // an event.
    void CheckForTrigger() override {
        ++watch_starts;
        while (this->IsEnabled()) {
            const char event = events.Pop();
            if (event == 't') this->TriggerAction();
            // if constexpr compiles the PrintIPAddress call only for display bases, so TestTrigger
            // builds without it.
            if constexpr (std::is_base_of_v<TriggerLCDInterface, Base>) {
                if (event == 'a') this->PrintIPAddress();
            }
            // Every event counts here, even an unknown one, and Handled lets tests wait until
            // processing has finished.
            if (event != 0) ++handled;
        }
        ++watch_ends;
    }

private:
    Events events;
    // Atomic because the watch thread writes these counters while the test thread reads them.
    std::atomic<int> watch_starts{0};
    std::atomic<int> watch_ends{0};
    std::atomic<int> handled{0};
};

using TestTrigger = Scripted<TriggerInterface>;

// A display device that records what it was asked to show.
class TestDisplay : public Scripted<TriggerLCDInterface> {
public:
    using Scripted::Scripted;
    ~TestDisplay() override {
        // Both threads run this class's overrides: end them first.
        Disable();
        // KeepAlive is woken through changed, and the destructor then waits until it reports that
        // it has stopped. When it never started, keepalive_running is already false and the wait
        // returns at once.
        std::unique_lock<std::mutex> lock(mutex);
        keepalive_stop = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !keepalive_running; });
    }

    // Holds the mutex except while waiting, waking at least every 10 ms to check for stop. Beats
    // count only while the device is enabled, and the loop keeps going across a disable until the
    // destructor asks it to stop.
    void KeepAlive() override {
        std::unique_lock<std::mutex> lock(mutex);
        ++keepalive_starts;
        keepalive_running = true;
        while (!keepalive_stop) {
            changed.wait_for(lock, 10ms);
            if (IsEnabled()) ++beats;
        }
        keepalive_running = false;
        changed.notify_all();
    }
    void Print(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        printed.push_back(text);
    }

    int KeepAliveStarts() {
        std::lock_guard<std::mutex> lock(mutex);
        return keepalive_starts;
    }
    bool KeepAliveRunning() {
        std::lock_guard<std::mutex> lock(mutex);
        return keepalive_running;
    }
    std::vector<std::string> Printed() {
        std::lock_guard<std::mutex> lock(mutex);
        return printed;
    }
    // Asks for the address on the watch thread and returns what was shown.
    std::string ShowAddress() {
        // The count is taken before sending, so a print that lands quickly is not missed. On a 5 s
        // timeout, the marker text makes the comparison fail visibly.
        const size_t before = Printed().size();
        Send('a');
        if (!WaitUntil([&] { return Printed().size() > before; }, 5s)) return "<nothing shown>";
        return Printed().back();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int keepalive_starts = 0;
    int beats = 0;
    bool keepalive_running = false;
    bool keepalive_stop = false;
    std::vector<std::string> printed;
};

// Makes a memory logger the default for one test.
class CapturedLog {
public:
    // The ring buffer keeps the last 64 formatted lines, and the previous default logger is
    // restored in the destructor.
    CapturedLog() : previous(spdlog::default_logger()), sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("trigger-test", sink));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous); }
    std::string Text() const {
        std::string text;
        // Formatted lines carry their own line end, so they are joined without a separator; the
        // escaping test relies on this to count newlines.
        for (const auto& line : sink->last_formatted()) text += line;
        return text;
    }

private:
    std::shared_ptr<spdlog::logger> previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Counts the calls in a device's call log whose name begins with "Start", such as StartPcapng.
size_t Starts(const kelvora::test::CallLog& calls) {
    size_t n = 0;
    for (const auto& call : calls.Get()) n += call.rfind("Start", 0) == 0;
    return n;
}

// The appliance of one trace device (pcapng: a real `sleep`, no writer thread).
class TriggerTest : public ::testing::Test {
protected:
    // Members are built in declaration order: eth0 exists before the map that points to it, and
    // the map exists before the platform built from it.
    kelvora::test::TraceRoot root;
    kelvora::test::TestEthernet eth0{"eth0"};
    std::map<std::string, TraceInterface*> traces{{"eth0", &eth0}};
    Platform platform{traces};
    TestTrigger board{"ttyUSB0", platform};

    ~TriggerTest() override {
        // Runs before the members are destroyed, ending the board's watch thread and any recording
        // a trigger left running.
        board.Disable();
        if (eth0.IsTracing()) eth0.Stop();
    }

    static Json Send(TriggerInterface& device, Request request) { return ParseReply(device.Handler(request)); }
    static Json Command(TriggerInterface& device, const std::string& word) {
        return Send(device, {{"trigger_device_command", word}});
    }

    // Lines of the trigger logs, in file order.
    static std::vector<std::string> TriggerLines() {
        std::vector<std::string> lines;
        // The walk is recursive because logs sit in per-day folders under the trace destination,
        // and only files whose names begin with trigger_ are read.
        for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION)) {
            if (entry.path().filename().string().rfind("trigger_", 0) != 0) continue;
            std::istringstream content(ReadFile(entry.path().string()));
            for (std::string line; std::getline(content, line);) lines.push_back(line);
        }
        return lines;
    }
    static bool IsLineFrom(const std::string& line, const std::string& name) {
        // The name is pasted into the pattern unescaped, so a caller can pass an alternation, as
        // the concurrent test does.
        return std::regex_match(line, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d - TRIGGER from )" + name));
    }
};

}  // namespace

TEST_F(TriggerTest, NewDeviceIsDisabledAndNamedByItsInterface) {
    EXPECT_EQ(Command(board, "info"), (Json{{"enabled", false}, {"interface", "ttyUSB0"}, {"device_name", "ttyUSB0"}}));
    EXPECT_EQ(board.WatchStarts(), 0);
}

TEST_F(TriggerTest, UnknownWordsAreWrongCommands) {
    // Only exact words count: a trailing space, a capital letter, a trace-device word and the
    // empty word all get code 2.
    for (const char* word : {"Trigger", "", "status", "enable ", "set_interface"}) {
        SCOPED_TRACE(std::string("\"") + word + "\"");
        EXPECT_EQ(Command(board, word), kWrongCommand);
    }
    EXPECT_EQ(Send(board, {}), kWrongCommand);
    EXPECT_FALSE(board.IsEnabled());
}

TEST_F(TriggerTest, DisabledDeviceIgnoresTriggers) {
    EXPECT_EQ(Command(board, "trigger"), kDisabled);
    // Calling TriggerAction directly returns the same disabled reply as the handler.
    EXPECT_EQ(board.TriggerAction(), kDisabled.dump());
    EXPECT_FALSE(platform.IsTracing());
    EXPECT_EQ(Starts(eth0.calls), 0u);
    EXPECT_TRUE(TriggerLines().empty());
}

TEST_F(TriggerTest, TriggerStartsTheRecordingOnceAndWritesALineEachTime) {
    ASSERT_EQ(Command(board, "enable"), kOk);
    // The first trigger starts the recording before replying, so eth0 is already tracing and the
    // line is written by the time the reply arrives.
    EXPECT_EQ(Command(board, "trigger"), kOk);
    EXPECT_TRUE(eth0.IsTracing());
    ASSERT_EQ(TriggerLines().size(), 1u);

    EXPECT_EQ(Command(board, "trigger"), kOk);
    EXPECT_EQ(Starts(eth0.calls), 1u) << "a running recording is not started again";
    const auto lines = TriggerLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_TRUE(IsLineFrom(line, "ttyUSB0")) << line;
}

TEST_F(TriggerTest, HeldTriggersActOnceReleasedInTheirOrder) {
    TestTrigger other{"ttyUSB3", platform};
    ASSERT_EQ(Command(board, "enable"), kOk);
    ASSERT_EQ(Command(other, "enable"), kOk);
    // While triggers are held they still answer OK, but they neither start the recording nor write
    // lines until the release.
    platform.HoldTriggers();
    for (TestTrigger* device : {&board, &other, &board}) EXPECT_EQ(Command(*device, "trigger"), kOk);
    EXPECT_EQ(Starts(eth0.calls), 0u);
    EXPECT_TRUE(TriggerLines().empty());

    // The release acts on the three held triggers in arrival order and starts the recording once.
    platform.ReleaseTriggers();
    EXPECT_EQ(Starts(eth0.calls), 1u);
    auto lines = TriggerLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsLineFrom(lines[0], "ttyUSB0")) << lines[0];
    EXPECT_TRUE(IsLineFrom(lines[1], "ttyUSB3")) << lines[1];
    EXPECT_TRUE(IsLineFrom(lines[2], "ttyUSB0")) << lines[2];

    // Released: a trigger acts at once.
    EXPECT_EQ(Command(other, "trigger"), kOk);
    lines = TriggerLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(IsLineFrom(lines[3], "ttyUSB3")) << lines[3];
}

// Once the daemon stops, a trigger held during discovery and a trigger of
// an enabled board start nothing and write nothing, and say so.
TEST_F(TriggerTest, RefusedTriggersStartNothingAndSaySo) {
    ASSERT_EQ(Command(board, "enable"), kOk);
    platform.HoldTriggers();
    EXPECT_EQ(Command(board, "trigger"), kOk);
    // Refusing before releasing drops the held trigger, so the release acts on nothing.
    platform.RefuseTriggers();
    platform.ReleaseTriggers();
    EXPECT_EQ(Command(board, "trigger"),
              (Json{{"return", "1"}, {"status", "Trigger not logged - the daemon is stopping"}}));
    EXPECT_EQ(Starts(eth0.calls), 0u);
    EXPECT_TRUE(TriggerLines().empty());
}

TEST_F(TriggerTest, FailingDeviceStartDoesNotKeepTheLineOut) {
    // A capture program that cannot run makes the start fail, yet the trigger still answers OK and
    // writes its line.
    eth0.pcapng_command = {"kelvora-no-such-capture-program"};
    ASSERT_EQ(Command(board, "enable"), kOk);
    EXPECT_EQ(Command(board, "trigger"), kOk);
    EXPECT_FALSE(platform.IsTracing());
    const auto lines = TriggerLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLineFrom(lines[0], "ttyUSB0")) << lines[0];
}

TEST_F(TriggerTest, TriggerWhileDevicesWereStartedOneByOneLandsInALog) {
    // The recording here is started directly on eth0 rather than by a trigger, and triggers must
    // still write their lines into a log.
    ASSERT_EQ(ParseReply(eth0.Start()), kOk);
    ASSERT_EQ(Command(board, "enable"), kOk);
    EXPECT_EQ(Command(board, "trigger"), kOk);
    EXPECT_EQ(Command(board, "trigger"), kOk);
    const auto lines = TriggerLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_TRUE(IsLineFrom(line, "ttyUSB0")) << line;
}

TEST_F(TriggerTest, UnwritableTriggerLogIsReported) {
    // Puts something in the way of the trigger log that a start at `t` names.
    const auto Day = [](std::time_t t) { return TRACE_DESTINATION + utility::time::LocalTime(t, "%Y%m%d"); };
    const auto Log = [](std::time_t t) { return "/trigger_" + utility::time::LocalTime(t, "%Y%m%d%H%M%S") + ".txt"; };
    struct Row {
        const char* what;
        std::function<void(std::time_t)> block;
        const char* reason;
    } rows[] = {
        {"full volume",
         [&](std::time_t t) {
             fs::create_directories(Day(t));
             // Writes through this symlink fail with ENOSPC, since /dev/full refuses every write.
             fs::create_symlink("/dev/full", Day(t) + Log(t));
         },
         "No space left on device"},
        {"file where the day's folder belongs",
         [&](std::time_t t) {
             // A plain file where the day folder belongs makes creating the log fail with ENOTDIR.
             // The check writes it once per day, even though several values of t fall on the same
             // day.
             if (!fs::exists(Day(t))) kelvora::test::WriteFile(Day(t), "");
         },
         "Not a directory"},
    };
    ASSERT_EQ(Command(board, "enable"), kOk);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        kelvora::test::TraceRoot volume;
        // Every name the log may get while the test runs.
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t <= now + 3; ++t) row.block(t);
        CapturedLog log;
        // Both triggers must report the failure, not just the first one.
        for (int i = 0; i < 2; ++i) {
            const Json reply = Command(board, "trigger");
            EXPECT_EQ(reply["return"], "1");
            const std::string status = reply["status"];
            EXPECT_EQ(status.rfind("Trigger not logged - ", 0), 0u) << status;
            EXPECT_NE(status.find(row.reason), std::string::npos) << status;
        }
        EXPECT_NE(log.Text().find("Trigger from ttyUSB0 not logged"), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(row.reason), std::string::npos) << log.Text();
        // Stops the platform before the next row builds its own volume.
        platform.Stop();
    }
}

TEST_F(TriggerTest, NameInTheLineOfAnUnloggedTriggerIsEscaped) {
    // Names take any text: this one would forge a line and clear a terminal.
    const std::string name = "rear\n12.12.2026 10:00:00 - forged\x1b[2J\\";
    ASSERT_EQ(Send(board, {{"trigger_device_command", "set_name"}, {"trigger_value", name}}), kOk);
    ASSERT_EQ(Command(board, "enable"), kOk);
    kelvora::test::TraceRoot volume;
    // A file where the day's folder belongs, for every day the test may meet.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t <= now + 3; ++t) {
        const std::string day = TRACE_DESTINATION + utility::time::LocalTime(t, "%Y%m%d");
        if (!fs::exists(day)) kelvora::test::WriteFile(day, "");
    }
    CapturedLog log;
    // The trigger fails on the blocked folder, so the name reaches the error message.
    EXPECT_EQ(Command(board, "trigger")["return"], "1");
    const std::string text = log.Text();
    // Newline, ESC and backslash appear as \n, \x1b and \\, so the message stays on the single
    // line the newline count checks, and no raw ESC byte reaches the log.
    EXPECT_NE(text.find("Trigger from rear\\n12.12.2026 10:00:00 - forged\\x1b[2J\\\\ not logged: "), std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    platform.Stop();
}

// SlowEthernet takes 2.1 s to start. A stamp within one second of the firing shows that the time
// is read when the trigger fires; reading it after the start would give at least fired + 2.
TEST(TriggerTimeTest, LineCarriesTheMomentOfTheTrigger) {
    kelvora::test::TraceRoot root;
    // Starts as slowly as a full appliance does (about 100 ms per device).
    struct SlowEthernet : kelvora::test::TestEthernet {
        using TestEthernet::TestEthernet;
        std::string StartPcapng() override {
            std::this_thread::sleep_for(2100ms);
            return TestEthernet::StartPcapng();
        }
    } slow{"eth0"};
    std::map<std::string, TraceInterface*> traces{{"eth0", &slow}};
    Platform platform(traces);
    TestTrigger board{"ttyUSB0", platform};
    ASSERT_EQ(ParseReply(board.Enable()), kOk);

    const std::time_t fired = std::time(nullptr);
    ASSERT_EQ(ParseReply(board.TriggerAction()), kOk);
    board.Disable();
    slow.Stop();

    std::string log;
    // Keeps the content of the trigger log it finds; this test writes only one line.
    for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION))
        if (entry.path().filename().string().rfind("trigger_", 0) == 0) log = ReadFile(entry.path().string());
    std::tm line{};
    // -1 lets mktime decide whether daylight saving applies to the parsed local time.
    line.tm_isdst = -1;
    ASSERT_NE(strptime(log.c_str(), "%d.%m.%Y %H:%M:%S", &line), nullptr) << log;
    const std::time_t stamped = std::mktime(&line);
    EXPECT_GE(stamped, fired);
    EXPECT_LE(stamped, fired + 1) << log;
}

// A 't' event runs TriggerAction on the watch thread, and the line names the label "front", not
// the interface.
TEST_F(TriggerTest, WatchThreadFiresUnderTheDisplayName) {
    ASSERT_EQ(Command(board, "enable"), kOk);
    EXPECT_EQ(Send(board, {{"trigger_device_command", "set_name"}, {"trigger_value", "front"}}), kOk);
    EXPECT_EQ(Command(board, "info"), (Json{{"enabled", true}, {"interface", "ttyUSB0"}, {"device_name", "front"}}));

    board.Send('t');
    // Handled rises only after TriggerAction returns, so the line has been written once it reads
    // 1.
    ASSERT_TRUE(WaitUntil([&] { return board.Handled() == 1; }, 5s));
    const auto lines = TriggerLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsLineFrom(lines[0], "front")) << lines[0];

    // No value: the empty name.
    EXPECT_EQ(Command(board, "set_name"), kOk);
    EXPECT_EQ(Command(board, "info")["device_name"], "");
    EXPECT_EQ(board.GetInterfaceName(), "ttyUSB0");
}

TEST_F(TriggerTest, DeserializeTakesOnlyTheName) {
    // Deserialize ignores the enabled flag and interface it carries and applies the label, so no
    // watch thread starts.
    EXPECT_EQ(ParseReply(board.Deserialize(R"({"enabled":true,"interface":"other","device_name":"rear"})")), kOk);
    EXPECT_EQ(Command(board, "info"), (Json{{"enabled", false}, {"interface", "ttyUSB0"}, {"device_name", "rear"}}));
    EXPECT_EQ(board.WatchStarts(), 0);
}

TEST_F(TriggerTest, EnableAndDisableRunOneWatchThreadAtATime) {
    // Disabling with no watch thread has nothing to join and still answers OK.
    EXPECT_EQ(Command(board, "disable"), kOk) << "nothing to join yet";
    ASSERT_EQ(Command(board, "enable"), kOk);
    EXPECT_EQ(Command(board, "enable"), kOk);
    ASSERT_TRUE(WaitUntil([&] { return board.WatchStarts() == 1; }, 5s));
    // The pause gives a wrongly started second thread time to show up in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.WatchStarts(), 1) << "a second enable starts no second thread";

    EXPECT_EQ(Command(board, "disable"), kOk);
    // Disable joins the watch thread, so the thread's end is counted before the reply comes back.
    EXPECT_EQ(board.WatchEnds(), 1) << "disable returns once the watch thread has ended";
    EXPECT_FALSE(board.IsEnabled());
    EXPECT_EQ(Command(board, "disable"), kOk);

    ASSERT_EQ(Command(board, "enable"), kOk);
    EXPECT_TRUE(WaitUntil([&] { return board.WatchStarts() == 2; }, 5s));
    EXPECT_EQ(board.WatchEnds(), 1);
}

TEST_F(TriggerTest, DisplayKeepsItsFirstKeepAliveThread) {
    TestDisplay display("ttyACM0", platform);
    // The keep-alive thread starts on the first enable, survives a disable and is not started
    // again by a later enable.
    EXPECT_EQ(display.KeepAliveStarts(), 0) << "not before the first enable";
    ASSERT_EQ(Command(display, "enable"), kOk);
    ASSERT_TRUE(WaitUntil([&] { return display.KeepAliveRunning() && display.WatchStarts() == 1; }, 5s));
    EXPECT_EQ(Command(display, "enable"), kOk);

    ASSERT_EQ(Command(display, "disable"), kOk);
    EXPECT_EQ(display.WatchEnds(), 1);
    EXPECT_TRUE(display.KeepAliveRunning()) << "the keep-alive outlives a disable";

    ASSERT_EQ(Command(display, "enable"), kOk);
    ASSERT_TRUE(WaitUntil([&] { return display.WatchStarts() == 2; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(display.KeepAliveStarts(), 1);
    EXPECT_TRUE(display.KeepAliveRunning());
}

TEST_F(TriggerTest, SetInterfaceKeepsTheOtherSettings) {
    struct Case {
        const char* before;  // settings text, or nullptr for none
        const char* interface;
        Json after;
    } cases[] = {
        {nullptr, "lo", {{"trigger-interface", "lo"}}},
        {R"({"platform":"bench","trigger-interface":"eth9"})",
         "lo",
         {{"platform", "bench"}, {"trigger-interface", "lo"}}},
        {R"({"platform":"bench"})", "", {{"platform", "bench"}, {"trigger-interface", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "no settings");
        // Each row starts either from no settings file or from the row's own text.
        fs::remove(SETTINGS_DESTINATION);
        if (c.before) kelvora::test::WriteFile(SETTINGS_DESTINATION, c.before);
        // SetInterface rewrites the settings document with "trigger-interface" set, keeping other
        // keys and creating the file when it is absent; an empty interface is stored as is.
        EXPECT_EQ(ParseReply(TriggerLCDInterface::SetInterface(c.interface)), kOk);
        EXPECT_EQ(ParseReply(ReadFile(SETTINGS_DESTINATION)), c.after);
    }
}

TEST_F(TriggerTest, DisplayShowsTheAddressOfTheChosenInterface) {
    TestDisplay display("ttyACM0", platform);
    ASSERT_EQ(Command(display, "enable"), kOk);
    struct Case {
        const char* interface;  // nullptr: no settings document
        const char* shown;
    } cases[] = {
        {nullptr, "IP NOT DETECTED\n"},
        {"lo", "127.0.0.1\n"},
        {"kelvora-none0", "IP NOT DETECTED\n"},
        {"", "IP NOT DETECTED\n"},
    };
    // The display prints the interface's address followed by a newline; no settings, an unknown
    // interface or an empty one print "IP NOT DETECTED\n".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface ? c.interface : "no settings");
        fs::remove(SETTINGS_DESTINATION);
        if (c.interface) TriggerLCDInterface::SetInterface(c.interface);
        EXPECT_EQ(display.ShowAddress(), c.shown);
    }
}

TEST_F(TriggerTest, UnreadableSettingsDoNotEndTheWatchThread) {
    CapturedLog log;
    TestDisplay display("ttyACM0", platform);
    ASSERT_EQ(Command(display, "enable"), kOk);
    struct Case {
        const char* what;
        std::function<void()> make;
        bool logged;
    } cases[] = {
        {"directory", [] { fs::create_directory(SETTINGS_DESTINATION); }, false},
        {"symlink loop", [] { fs::create_symlink(SETTINGS_DESTINATION, SETTINGS_DESTINATION); }, true},
    };
    // A directory or a self-referencing symlink at the settings path makes reading fail, and both
    // show the not-detected text; for the symlink loop, the log must also name the settings path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(SETTINGS_DESTINATION);
        c.make();
        EXPECT_EQ(display.ShowAddress(), "IP NOT DETECTED\n");
        if (c.logged) {
            EXPECT_NE(log.Text().find(SETTINGS_DESTINATION), std::string::npos) << log.Text();
        }

        // The same thread goes on and reads a good document again.
        fs::remove(SETTINGS_DESTINATION);
        TriggerLCDInterface::SetInterface("lo");
        EXPECT_EQ(display.ShowAddress(), "127.0.0.1\n");
        // The watch thread that read the bad document is the same one that reads the good one: one
        // start and no end.
        EXPECT_EQ(display.WatchStarts(), 1);
        EXPECT_EQ(display.WatchEnds(), 0);
    }
}

// Two devices fire 20 triggers each on their watch threads while board is renamed. The recording
// starts once, all 40 lines land, and each line names one of the interfaces or labels.
TEST_F(TriggerTest, ConcurrentTriggersAndRenames) {
    TestTrigger second("ttyUSB1", platform);
    ASSERT_EQ(Command(board, "enable"), kOk);
    ASSERT_EQ(Command(second, "enable"), kOk);
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; ++i) {
        board.Send('t');
        second.Send('t');
        // Renames race the watch thread's reads of the name.
        Send(board, {{"trigger_device_command", "set_name"}, {"trigger_value", i % 2 ? "left" : "right"}});
    }
    ASSERT_TRUE(WaitUntil([&] { return board.Handled() == kEach && second.Handled() == kEach; }, 10s));
    EXPECT_EQ(Starts(eth0.calls), 1u);
    const auto lines = TriggerLines();
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kEach));
    for (const auto& line : lines) EXPECT_TRUE(IsLineFrom(line, "(ttyUSB0|ttyUSB1|left|right)")) << line;
}
