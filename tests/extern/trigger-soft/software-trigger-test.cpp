/*
 * Tests the software trigger device that SoftwareTrigger::FillDevices registers over a platform
 * with one CAN trace. Each test drives the device only through Handler with a
 * trigger_device_command word (info, trigger, enable, disable). It then checks the parsed reply,
 * whether the platform is tracing, how many "trigger_" files appear under the trace root, and how
 * fast and how quietly the watch ends or sleeps. The fixture members are built in declaration
 * order, so traces exists before platform is constructed from it, and device is released in
 * TearDown before the platform stops.
 */
#include "software-trigger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "platform.h"
#include "test-devices.h"
#include "test-support.h"
#include "wake-ups.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;

namespace {

// The software trigger as the daemon loads it, over a platform with one CAN
// device whose recording is a `sleep`; in pcapng, so that no log writer
// thread outlives the test.
class SoftwareTriggerTest : public ::testing::Test {
protected:
    // FillDevices must add exactly one entry, under the key "software". device takes ownership of
    // that pointer, so the triggers map keeps only a raw copy that must not be deleted again.
    void SetUp() override {
        can.SetExtension("pcapng");
        traces["can0"] = &can;
        SoftwareTrigger::FillDevices(triggers, platform);
        ASSERT_EQ(triggers.count("software"), 1u);
        device.reset(triggers.at("software"));
    }

    // The order matters: the trigger device is destroyed before platform.Stop runs, so it no
    // longer exists while the platform shuts down.
    void TearDown() override {
        device.reset();
        platform.Stop();
    }

    // Sends a request with the single key trigger_device_command. Callers pass the reply text to
    // ParseReply.
    std::string Command(const std::string& word) { return device->Handler({{"trigger_device_command", word}}); }

    // Walks the whole trace root recursively. rfind(prefix, 0) == 0 tests only for a prefix at
    // position 0, and each bool adds 0 or 1 to the count.
    size_t TriggerFiles() const {
        size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.trace()))
            count += entry.path().filename().string().rfind("trigger_", 0) == 0;
        return count;
    }

    kelvora::test::TraceRoot root;
    kelvora::test::TestCAN can{"can0"};
    std::map<std::string, TraceInterface*> traces;
    Platform platform{traces};
    std::map<std::string, TriggerInterface*> triggers;
    std::unique_ptr<TriggerInterface> device;
};

}  // namespace

TEST_F(SoftwareTriggerTest, AddsOneEnabledDevice) {
    EXPECT_EQ(triggers.size(), 1u);
    EXPECT_EQ(ParseReply(Command("info")),
              (nlohmann::json{{"enabled", true}, {"interface", "software"}, {"device_name", "software"}}));
}

// The 1.5 s wait with the device enabled shows that the watch alone neither starts tracing nor
// calls the CAN device. Only the explicit trigger command starts tracing, and it leaves exactly
// one trigger_ file.
TEST_F(SoftwareTriggerTest, FiresOnlyWhenAsked) {
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(platform.IsTracing());
    EXPECT_TRUE(can.calls.Get().empty());

    EXPECT_EQ(ParseReply(Command("trigger")), (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(platform.IsTracing());
    EXPECT_EQ(TriggerFiles(), 1u);
}

// The two rounds check that disable answers within 1 s both the first time and after a re-enable.
// While disabled, trigger is refused with DEVICE_DISABLED and does not trace. Once the device is
// enabled again, trigger starts tracing.
TEST_F(SoftwareTriggerTest, DisableEndsTheWatchPromptlyAndStopsTriggers) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(ParseReply(Command("disable"))["return"], "0");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
        EXPECT_EQ(ParseReply(Command("trigger"))["status"], "DEVICE_DISABLED");
        EXPECT_EQ(ParseReply(Command("enable"))["return"], "0");
    }
    EXPECT_FALSE(platform.IsTracing());
    EXPECT_EQ(ParseReply(Command("trigger"))["return"], "0");
    EXPECT_TRUE(platform.IsTracing());
}

// The threads are listed after the first disable, so WakeUps counts only threads that enable
// starts later. For each of two enables, at most one wake-up is allowed in 1 s.
TEST_F(SoftwareTriggerTest, EnabledWatchSleepsWithoutWakingUp) {
    ASSERT_EQ(ParseReply(Command("disable"))["return"], "0");
    // Only the watch thread counts, not those of a sanitizer's runtime.
    const auto others = kelvora::test::Threads(getpid());
    for (const char* state : {"enabled", "enabled again"}) {
        SCOPED_TRACE(state);
        ASSERT_EQ(ParseReply(Command("enable"))["return"], "0");
        const long before = kelvora::test::WakeUps(getpid(), others);
        std::this_thread::sleep_for(1s);
        EXPECT_LE(kelvora::test::WakeUps(getpid(), others) - before, 1);
        ASSERT_EQ(ParseReply(Command("disable"))["return"], "0");
    }
}

// A disable wakes the watch at once, also right after its enable.
TEST_F(SoftwareTriggerTest, QuickSwitchesEachEndTheWatchAtOnce) {
    // 100 disable/enable pairs in under 2 s leave on average 20 ms per pair. The limit fails if a
    // disable waits for a sleeping watch to time out.
    const auto began = std::chrono::steady_clock::now();
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(ParseReply(Command("disable"))["return"], "0");
        ASSERT_EQ(ParseReply(Command("enable"))["return"], "0");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}
