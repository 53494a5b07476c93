/*
 * Tests the raw netcat trace device against a local TcpPeer. The fixture makes one Netcat device,
 * dev0, under a fresh trace root, and PointAt aims it at a peer's loopback port. Each test starts
 * raw tracing with StartRaw, then checks four things: the parsed reply, whether the peer was
 * connected to, the log file that GetLogFilename names under TRACE_DESTINATION, and IsTracing. A
 * peer must exist before PointAt, because its port is only known once it has bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>

#include "destinations.h"
#include "netcat.h"
#include "owned-devices.h"
#include "tcp-peer.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;
using Json = nlohmann::json;

namespace {

class NetcatRawTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::OwnedDevices<TraceInterface> devices;
    // Members initialise in declaration order, so root and devices exist before slot is made; slot
    // refers to the device that devices holds.
    Netcat& slot = devices.Make<Netcat>("dev0");

    std::string LogContent() const { return ReadFile(TRACE_DESTINATION + slot.GetLogFilename()); }
    // An empty file name means no log is named yet, so the size is 0 without any read. Otherwise
    // the whole file is read on each call, and WaitUntil repeats that call while polling.
    size_t LogSize() const { return slot.GetLogFilename().empty() ? 0 : LogContent().size(); }
    // The address is always loopback, and the port is the one the peer's listening socket was
    // given.
    void PointAt(const TcpPeer& peer) {
        slot.SetAddress("127.0.0.1");
        slot.SetPort(std::to_string(peer.port()));
    }
};

std::string RandomBytes(size_t size) {
    // The fixed seed 7 gives the same payload on every run, so a failure can be reproduced; each
    // 32-bit draw is truncated to one char.
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

}  // namespace

TEST_F(NetcatRawTest, LogHoldsExactlyWhatThePeerSent) {
    // Larger than the log writer's 10 MiB buffer, with every byte value.
    const std::string payload = RandomBytes(12 * 1024 * 1024 + 3);
    // The peer sends at once (0ms) and then closes its side (hold_open false).
    TcpPeer peer("127.0.0.1", payload, 0ms, false);
    PointAt(peer);
    slot.SetName("web");

    EXPECT_EQ(ParseReply(slot.StartRaw()), (Json{{"return", "0"}, {"status", "OK"}}));
    ASSERT_TRUE(peer.WaitForConnection(5s));
    // On a timeout, the streamed message shows how many bytes reached the log.
    EXPECT_TRUE(WaitUntil([&] { return LogSize() == payload.size(); }, 20s))
        << "log holds " << LogSize() << " of " << payload.size() << " bytes";
    // The name must be an 8-digit directory followed by http_web_, the same 8 digits and 6 more.
    // The back-reference \1 ties the directory to the stamp, as in
    // 12345678/http_web_12345678123456.raw.
    EXPECT_TRUE(std::regex_match(slot.GetLogFilename(), std::regex(R"((\d{8})/http_web_\1\d{6}\.raw)")))
        << slot.GetLogFilename();
    // The peer has closed its side, so the device may already have left tracing; Stop is called
    // only if it has not.
    if (slot.IsTracing()) slot.Stop();
    EXPECT_TRUE(LogContent() == payload) << "the log differs from what the peer sent";
}

TEST_F(NetcatRawTest, PeerThatCannotBeReachedGivesNcsExitCode) {
    const struct {
        const char* what;
        std::string address, port;
        Json reply;
    } cases[] = {
        {"refused",
         "127.0.0.1",
         std::to_string(kelvora::test::FreePort()),
         {{"return", "1"}, {"status", "nc - Operation not permitted"}}},
        // Nothing to hand nc: it is not run.
        {"never set", "", "", {{"return", "22"}, {"status", "nc - Invalid argument"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new device, so setters from one case never reach the next.
        Netcat& fresh = devices.Make<Netcat>("dev1");
        if (!c.address.empty()) fresh.SetAddress(c.address);
        if (!c.port.empty()) fresh.SetPort(c.port);
        EXPECT_EQ(ParseReply(fresh.StartRaw()), c.reply);
        // A failed start must leave the device idle and name no log file.
        EXPECT_FALSE(fresh.IsTracing());
        EXPECT_EQ("", fresh.GetLogFilename());
    }
}

TEST_F(NetcatRawTest, SecondStartInEitherFormatStartsNothing) {
    kelvora::test::StubPath stubs;
    // A recording stub replaces dumpcap, so any run of it would show in stubs.Args.
    stubs.AddRecorder("dumpcap");
    // hold_open true keeps the first connection, and so the first nc, alive for the whole test.
    TcpPeer peer("127.0.0.1", "first", 0ms, true);
    PointAt(peer);
    ASSERT_EQ(ParseReply(slot.StartRaw())["return"], "0");
    ASSERT_TRUE(peer.WaitForConnection(5s));

    TcpPeer other("127.0.0.1", "second", 0ms, true);
    // Aiming at a second peer shows that a refused start does not even try the new address.
    PointAt(other);
    const Json refused{{"return", "1"}, {"status", "Device is already started !"}};
    EXPECT_EQ(ParseReply(slot.StartRaw()), refused);
    EXPECT_EQ(ParseReply(slot.StartPcapng()), refused);
    // 300ms is the window in which a second nc would have connected.
    EXPECT_FALSE(other.WaitForConnection(300ms)) << "no second nc";
    EXPECT_EQ("", stubs.Args("dumpcap"));
    // The log must still hold exactly the first peer's five bytes.
    EXPECT_TRUE(WaitUntil([&] { return LogSize() == 5 && LogContent() == "first"; }, 5s));

    EXPECT_EQ(ParseReply(slot.Stop())["return"], "0");
    EXPECT_FALSE(slot.IsTracing());
}
