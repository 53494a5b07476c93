/*
 * Tests the serial protocol of a board found by discovery on a pseudo-terminal. Each test writes
 * board bytes through the terminal and checks the bytes the board gets back, the trigger log lines
 * under the trace root, and the calls made on a test CAN device. Covered are keep-alives that
 * follow the enabled state, the trigger and address request bytes, ignored bytes, bytes held while
 * disabled, and an unplugged board. A further case covers a trigger whose start of many slow
 * devices takes seconds.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "atmega.h"
#include "board-side.h"
#include "destinations.h"
#include "platform.h"
#include "port-directory.h"
#include "test-devices.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::WaitUntil;

namespace {

// These are the keep-alive bytes the board receives: ACK while enabled, NAK while disabled.
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// A board found by discovery on a pseudo-terminal, over a platform with one
// CAN device whose recording is a `sleep`; in pcapng, so that no log writer
// thread outlives the test.
class AtmegaProtocolTest : public ::testing::Test {
protected:
    // The CAN device is registered before discovery runs, and the enquiry is answered with ACK so
    // that the terminal is found as a board.
    void SetUp() override {
        can.SetExtension("pcapng");
        traces["can0"] = &can;
        name = ports.List(pty);
        auto enquiry = kelvora::test::AnswerEnquiry(pty, "\x06");
        ATmega::FillDevicesFrom(triggers, platform, ports.path(), ports.dev_prefix());
        ASSERT_EQ(enquiry.get(), "\x05");
        ASSERT_EQ(triggers.count(name), 1u);
        board.reset(triggers.at(name));
    }

    void TearDown() override {
        board.reset();
        platform.Stop();
    }

    std::string Command(const std::string& word) { return board->Handler({{"trigger_device_command", word}}); }

    bool Enabled() { return ParseReply(Command("info"))["enabled"] == true; }

    // Text the board receives within `timeout`, keep-alive bytes left out.
    std::string TextWithin(std::chrono::milliseconds timeout) { return WithoutKeepAlives(pty.Read(timeout)); }

    // Text the board receives up to and including a line feed.
    std::string ReadLine(std::chrono::milliseconds timeout = 3s) {
        // Reads in 50 ms slices until a line feed arrives or the deadline passes. On time-out it
        // returns what came, so a missing reply shows up as a wrong string rather than a hang.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
            text += TextWithin(50ms);
        return text;
    }

    // Collects the lines of every file under the trace root whose name starts with "trigger_";
    // rfind at position 0 is a prefix test.
    std::vector<std::string> TriggerLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.trace())) {
            if (entry.path().filename().string().rfind("trigger_", 0) != 0) continue;
            std::istringstream text(kelvora::test::ReadFile(entry.path().string()));
            for (std::string line; std::getline(text, line);) lines.push_back(line);
        }
        return lines;
    }

    static std::string WithoutKeepAlives(std::string bytes) {
        bytes.erase(std::remove_if(bytes.begin(), bytes.end(), [](char c) { return c == kAck || c == kNak; }),
                    bytes.end());
        return bytes;
    }

    kelvora::test::TraceRoot root;
    kelvora::test::Pty pty;
    kelvora::test::PortDirectory ports;
    // Declared before traces and platform, so it is destroyed after the map that holds its
    // address.
    kelvora::test::TestCAN can{"can0"};
    std::map<std::string, TraceInterface*> traces;
    Platform platform{traces};
    std::map<std::string, TriggerInterface*> triggers;
    std::string name;
    std::unique_ptr<TriggerInterface> board;
};

// Returns the CPU time of all the process's threads so far, as one duration; a busy-looping watch
// thread shows up here even while the test sleeps.
std::chrono::nanoseconds ProcessCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

TEST_F(AtmegaProtocolTest, KeepAliveFollowsTheEnabledState) {
    // Discovery: one ACK at once, then one a second.
    EXPECT_EQ(pty.Read(500ms, 1), std::string(1, kAck));
    // At one byte a second, a 2.3 s window holds two or three ACKs, depending on where it starts.
    const std::string first = pty.Read(2300ms);
    EXPECT_GE(first.size(), 2u);
    EXPECT_LE(first.size(), 3u);
    EXPECT_EQ(first.find_first_not_of(kAck), std::string::npos);

    const struct {
        const char* command;
        char keepalive;
        bool enabled;
    } steps[] = {{"disable", kNak, false}, {"enable", kAck, true}, {"disable", kNak, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(ParseReply(Command(step.command)), (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
        EXPECT_EQ(Enabled(), step.enabled);

        // At one byte a second, 2.5 s yields at least two bytes of the new state.
        std::string bytes = pty.Read(2500ms);
        // One byte of the old state may have been on its way.
        if (!bytes.empty() && bytes.front() != step.keepalive) bytes.erase(0, 1);
        EXPECT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes.find_first_not_of(step.keepalive), std::string::npos);
    }
}

// 0x11 is the trigger byte. The second write comes while the recording runs, yet StartPcapng stays
// a single call and each write adds one line.
TEST_F(AtmegaProtocolTest, TriggerStartsTheRecordingOnceAndWritesALineEachTime) {
    // A line is a day.month.year date and a time with seconds, followed by " - TRIGGER from " and
    // the port name.
    const std::regex line(R"(\d{2}\.\d{2}\.\d{4} \d{2}:\d{2}:\d{2} - TRIGGER from )" + name);
    for (size_t count = 1; count <= 2; ++count) {
        SCOPED_TRACE(count == 1 ? "nothing records" : "recording runs");
        pty.Write("\x11");
        // The line may come before the start has ended: it waits only for
        // the log.
        ASSERT_TRUE(WaitUntil([&] { return TriggerLines().size() == count && platform.IsTracing(); }, 3s));
        EXPECT_TRUE(std::regex_match(TriggerLines().back(), line)) << TriggerLines().back();
        EXPECT_EQ(can.calls.Get(), std::vector<std::string>{"StartPcapng"});
    }
    // Nothing goes back to the board but keep-alives.
    EXPECT_EQ(TextWithin(1200ms), "");
    EXPECT_EQ(TriggerLines().size(), 2u);
}

namespace {

// A CAN device as slow to start as a real one under load.
class SlowCAN : public kelvora::test::TestCAN {
public:
    using TestCAN::TestCAN;
    std::string StartPcapng() override {
        std::this_thread::sleep_for(250ms);
        return TestCAN::StartPcapng();
    }
};

// The board's appliance has many slow devices: its start takes seconds.
class AtmegaLongStartTest : public AtmegaProtocolTest {
protected:
    // Slow devices go into traces before the base SetUp runs discovery.
    void SetUp() override {
        for (int i = 0; i < kDevices; ++i) {
            slow.push_back(std::make_unique<SlowCAN>("slow" + std::to_string(i)));
            slow.back()->SetExtension("pcapng");
            traces[slow.back()->GetInterfaceName()] = slow.back().get();
        }
        AtmegaProtocolTest::SetUp();
    }
    // Counts the devices that are tracing; each true adds one.
    size_t Started() const {
        size_t n = 0;
        for (const auto& device : slow) n += device->IsTracing();
        return n;
    }
    // Parses the leading date and time as local time; tm_isdst -1 lets mktime work out daylight
    // saving. A line that does not parse gives 0, which fails the checks below.
    static std::time_t Stamp(const std::string& line) {
        std::tm local{};
        local.tm_isdst = -1;
        if (strptime(line.c_str(), "%d.%m.%Y %H:%M:%S", &local) == nullptr) return 0;
        return std::mktime(&local);
    }

    static constexpr int kDevices = 16;  // four seconds of start
    std::vector<std::unique_ptr<SlowCAN>> slow;
};

}  // namespace

// Triggers at 0 s and 1.2 s while the start runs, asks for the address at 1.5 s, and triggers
// again at about 2 s. The address must come back within a second while the start still runs.
TEST_F(AtmegaLongStartTest, BoardKeepsReadingWhileItsTriggerStartsTheAppliance) {
    TriggerLCDInterface::SetInterface("lo");
    std::vector<std::time_t> sent;
    const auto trigger = [&] {
        // Takes the send time in whole seconds, to bound the stamp of the matching log line.
        sent.push_back(std::time(nullptr));
        pty.Write("\x11");
    };
    trigger();
    std::this_thread::sleep_for(1200ms);
    trigger();
    std::this_thread::sleep_for(300ms);

    const auto asked = std::chrono::steady_clock::now();
    pty.Write("\x12");
    EXPECT_EQ(ReadLine(), "127.0.0.1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the address is answered during the start";
    EXPECT_LT(Started(), slow.size()) << "the start still runs";
    std::this_thread::sleep_for(500ms);
    trigger();

    ASSERT_TRUE(WaitUntil([&] { return Started() == slow.size() && TriggerLines().size() == sent.size(); }, 15s))
        << Started() << " started, " << TriggerLines().size() << " lines";
    const auto lines = TriggerLines();
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_NE(lines[i].find(" - TRIGGER from " + name), std::string::npos);
        // Stamped when its byte came (the stamp has whole seconds).
        EXPECT_GE(Stamp(lines[i]), sent[i]);
        // time truncates to whole seconds, so a byte sent at x.9 s and stamped in the next second
        // still passes with the +1 allowance.
        EXPECT_LE(Stamp(lines[i]), sent[i] + 1);
        if (i > 0) {
            EXPECT_GE(Stamp(lines[i]), Stamp(lines[i - 1])) << "in the order the bytes came";
        }
    }
    EXPECT_EQ(can.calls.Get(), std::vector<std::string>{"StartPcapng"}) << "one start";
}

// 0x12 asks for the address of the interface set through TriggerLCDInterface; with none set, or
// none with an address, the board gets "IP NOT DETECTED".
TEST_F(AtmegaProtocolTest, AddressRequestAnswersTheConfiguredInterface) {
    const struct {
        const char* label;
        std::optional<std::string> interface;
        std::string text;
    } cases[] = {
        {"nothing configured", std::nullopt, "IP NOT DETECTED\n"},
        {"loopback", "lo", "127.0.0.1\n"},
        {"interface without an address", "kelvora-none0", "IP NOT DETECTED\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Removing the settings file first makes each row start with no configured interface;
        // remove does not throw when the file is absent.
        std::filesystem::remove(SETTINGS_DESTINATION);
        if (row.interface) TriggerLCDInterface::SetInterface(*row.interface);
        pty.Write("\x12");
        EXPECT_EQ(ReadLine(), row.text);
    }
    // An address request writes no trigger line.
    EXPECT_TRUE(TriggerLines().empty());
}

// Bytes other than 0x11 and 0x12, keep-alive values and a line feed among them, get no reply, no
// log line and no recording start.
TEST_F(AtmegaProtocolTest, OtherBytesAreIgnored) {
    TriggerLCDInterface::SetInterface("lo");
    pty.Write(std::string("A\x05\x06\x15\x0a\x13\xff", 7));
    EXPECT_EQ(TextWithin(1500ms), "");
    // The watch goes on: the next request is still answered.
    pty.Write("\x12");
    EXPECT_EQ(ReadLine(), "127.0.0.1\n");
    EXPECT_TRUE(TriggerLines().empty());
    EXPECT_TRUE(can.calls.Get().empty());
}

// While the board is disabled, the two bytes are neither answered nor acted on; after enable, both
// are.
TEST_F(AtmegaProtocolTest, BytesSentWhileDisabledAreActedOnAfterTheNextEnable) {
    TriggerLCDInterface::SetInterface("lo");
    Command("disable");
    pty.Write("\x12\x11");
    EXPECT_EQ(TextWithin(1500ms), "");
    EXPECT_TRUE(TriggerLines().empty());
    EXPECT_TRUE(can.calls.Get().empty());

    Command("enable");
    EXPECT_EQ(ReadLine(), "127.0.0.1\n");
    EXPECT_TRUE(WaitUntil([&] { return TriggerLines().size() == 1; }, 3s));
    EXPECT_EQ(can.calls.Get(), std::vector<std::string>{"StartPcapng"});
}

// Unplug closes the master. The watch must neither busy-loop on the failing reads nor take them as
// triggers, and the board must stay listed, enabled and quick to disable.
TEST_F(AtmegaProtocolTest, UnpluggedBoardNeitherSpinsNorFires) {
    kelvora::test::Unplug(pty);
    const auto cpu_before = ProcessCpuTime();
    std::this_thread::sleep_for(2s);
    // A watch thread spinning on failed reads would use most of the two seconds.
    EXPECT_LT(ProcessCpuTime() - cpu_before, 400ms);

    EXPECT_TRUE(TriggerLines().empty());
    EXPECT_FALSE(platform.IsTracing());
    EXPECT_EQ(triggers.count(name), 1u);
    EXPECT_TRUE(Enabled());

    const auto began = std::chrono::steady_clock::now();
    Command("disable");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}
