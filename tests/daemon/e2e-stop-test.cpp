// The real daemon told to stop while a request changes the appliance: a
// CAN rate change, a device's start and a platform load, each cut by
// SIGTERM at the slow step of ip. The link must come back as it was, the
// reply must say the daemon is stopping, and nothing may pass for done.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "appliance.h"
#include "can-link-stub.h"

using kelvora::test::Appliance;
using kelvora::test::CanLinkStub;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSettings = "/var/kelvora/settings";

// The appliance with a second CAN bus, can1, whose link is up at the rate
// the daemon assumes; ascdump only notes which bus it was started on.
// Made inside the test's namespace.
struct CutByStop {
    CutByStop() {
        fs::create_directory("/sys/class/net/can1");
        kelvora::test::WriteFile("/sys/class/net/can1/type", "280\n");
        for (const char* link : {"can0", "can1"}) ip.Set(link, "up", "2000000");
        appliance.stubs.Add("ascdump", "echo \"$1\" >> '" + starts + "'\nexec sleep 600");
    }

    // `path` from a client, SIGTERM `after` it: the reply, once the daemon
    // has exited 0 within 5 s of the signal.
    json SignalDuring(const std::string& path, milliseconds after = milliseconds(600)) {
        auto reply = std::async(std::launch::async,
                                [&path] { return kelvora::test::HttpRequest(8080, "GET", path, "", "", seconds(30)); });
        std::this_thread::sleep_for(after);
        const auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(kill(appliance.daemon().pid(), SIGTERM), 0);
        EXPECT_EQ(appliance.daemon().WaitExit(seconds(30)), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, seconds(5));
        const auto response = reply.get();
        EXPECT_EQ(response.status, 200) << "the client gets its reply";
        return kelvora::test::ParseReply(response.body);
    }

    std::string Starts() const { return fs::exists(starts) ? ReadFile(starts) : ""; }

    Appliance appliance;
    CanLinkStub ip{appliance.stubs};
    const std::string starts = appliance.stubs.dir() + "/ascdump.starts";
};

// The settings document's text, or "missing".
std::string Settings() { return fs::exists(kSettings) ? ReadFile(kSettings) : "missing"; }

}  // namespace

// A rate change of can1 from 2000000 to 500000 that a stop cuts, with the
// ip steps slow as a row says.
struct CutChange {
    const char* what;
    std::vector<std::pair<std::string, std::string>> slow;  // step, its seconds
    milliseconds signal_after;
    bool rate_step_cut;  // else the down step was
    // Each step may take that long: the link stays down.
    bool hangs = false;
};

void PrintTo(const CutChange& row, std::ostream* out) { *out << row.what; }

const std::string kDownCan1 = "link set down can1\n";
const std::string kNewRateCan1 = "link set can1 type can bitrate 500000 dbitrate 500000 fd on listen-only on\n";
const std::string kOldRateCan1 = "link set can1 type can bitrate 500000 dbitrate 2000000 fd on listen-only on\n";
const std::string kUpCan1 = "link set up can1\n";

class DaemonCutRateChangeTest : public ::testing::TestWithParam<CutChange> {};

// The step that runs is cut, then the old rate goes back and the link comes
// up, however slow each step is; the client gets the failure, and the next
// daemon records that bus.
TEST_P(DaemonCutRateChangeTest, PutsTheLinkBackUpAndAnswers) {
    KELVORA_IN_NAMESPACE();
    const CutChange& row = GetParam();
    CutByStop cut;
    ASSERT_TRUE(cut.appliance.Start());
    for (const auto& [step, seconds] : row.slow) cut.ip.SlowAt(step, seconds);
    EXPECT_EQ(cut.SignalDuring("/can/can1/set_speed/500000", row.signal_after),
              ReplyOf("125", "ip - Operation canceled"));
    const std::string cut_steps = kDownCan1 + (row.rate_step_cut ? kNewRateCan1 : "");
    if (row.hangs) {
        // Ended once the time for putting it back is up.
        EXPECT_EQ(cut.ip.Calls(), cut_steps + kOldRateCan1);
        return;
    }
    EXPECT_EQ(cut.ip.Calls(), cut_steps + kOldRateCan1 + kUpCan1);
    EXPECT_EQ(cut.ip.State("can1"), "up");
    EXPECT_EQ(cut.ip.Rate("can1"), "2000000");

    ASSERT_TRUE(cut.appliance.Start());
    EXPECT_EQ(cut.appliance.Get("/can/can1/start"), ReplyOf("0", "OK"));
    EXPECT_TRUE(kelvora::test::WaitUntil([&] { return cut.Starts() == "can1\n"; }, seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DaemonCutRateChangeTest,
    ::testing::Values(
        CutChange{"NewRateSlow", {{"500000", "1.5"}}, milliseconds(600), true},
        CutChange{"EveryRateStepSlow", {{"500000", "1.5"}, {"2000000", "1.5"}}, milliseconds(600), true},
        // Longer than a stop once waited for the reply.
        CutChange{"OldRateTakes900ms", {{"500000", "1.5"}, {"2000000", "0.9"}}, milliseconds(600), true},
        // ip took the link down and returns late.
        CutChange{"DownReturnsLate", {{"down", "0.5"}}, milliseconds(200), false},
        CutChange{"EveryStepSlow",
                  {{"down", "1.5"}, {"500000", "1.5"}, {"2000000", "1.5"}, {"up", "1.5"}},
                  milliseconds(600),
                  false},
        CutChange{"EveryRateStepHangs", {{"500000", "600"}, {"2000000", "600"}}, milliseconds(600), true, true}),
    [](const ::testing::TestParamInfo<CutChange>& info) { return std::string(info.param.what); });

// A device's start whose rate change the stop cuts starts no capture and
// says why; a start before the signal records as ever.
TEST(DaemonCutByStopTest, DeviceStartStartsNoCaptureAndSaysTheDaemonStops) {
    KELVORA_IN_NAMESPACE();
    CutByStop cut;
    ASSERT_TRUE(cut.appliance.Start());
    EXPECT_EQ(cut.appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    cut.ip.SlowAt("250000");
    EXPECT_EQ(cut.SignalDuring("/can/can1/start?speed=250000"),
              ReplyOf("1", "Device start ended: the daemon is stopping"));
    EXPECT_EQ(cut.Starts(), "can0\n") << "no capture on the cut change's link";
    EXPECT_EQ(cut.ip.State("can1"), "up");
    EXPECT_EQ(cut.ip.Rate("can1"), "2000000");
}

// A load whose rate changes the stop cuts leaves the settings as they were;
// a load that ran to its end before is still the one recorded.
TEST(DaemonCutByStopTest, LoadLeavesTheSettingsAsTheyWere) {
    KELVORA_IN_NAMESPACE();
    CutByStop cut;
    ASSERT_TRUE(cut.appliance.Start());
    ASSERT_EQ(cut.appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    for (const char* bus : {"/can/can0", "/can/can1"})
        ASSERT_EQ(cut.appliance.Get(std::string(bus) + "/set_speed/1000000"), ReplyOf("0", "OK"));
    ASSERT_EQ(cut.appliance.Get("/platform/save/road"), ReplyOf("0", "OK"));
    ASSERT_EQ(cut.appliance.Get("/platform/load/bench"), ReplyOf("0", "OK"));
    const std::string before = Settings();
    ASSERT_EQ(json::parse(before).value("platform", ""), "bench");

    cut.ip.SlowAt("1000000");
    EXPECT_EQ(cut.SignalDuring("/platform/load/road"), ReplyOf("1", "Platform load ended: the daemon is stopping"));
    EXPECT_EQ(Settings(), before);
    EXPECT_EQ(cut.ip.State("can0"), "up");
    EXPECT_EQ(cut.ip.Rate("can0"), "2000000");
}
