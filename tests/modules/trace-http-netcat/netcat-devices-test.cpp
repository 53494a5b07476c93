/*
 * Tests the Netcat http slots: the fixed list of ten names, how FillDevices writes them into a
 * device map, and which peer words are taken through setters, Handler commands, Deserialize and
 * Platform save and load. nc and dumpcap are replaced by recording stubs, so an empty args file
 * shows that a program never ran. A refused word answers return "22" with "nc - Invalid argument"
 * and leaves the value it would have replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <map>
#include <string>

#include "client-words.h"
#include "netcat.h"
#include "owned-devices.h"
#include "platform.h"
#include "test-support.h"

using kelvora::test::ParseReply;
using Json = nlohmann::json;

TEST(NetcatDevicesTest, AlwaysTheSameTenSlots) {
    const std::list<std::string> expected{"dev0", "dev1", "dev2", "dev3", "dev4",
                                          "dev5", "dev6", "dev7", "dev8", "dev9"};
    // GetDevices returns dev0 to dev9 in order, whatever objects exist.
    EXPECT_EQ(expected, Netcat::GetDevices());

    // Whatever the map held under a slot's name is replaced, not deleted.
    kelvora::test::OwnedDevices<TraceInterface> owned;
    TraceInterface* const other = &owned.Put<Netcat>("peer", "peer");
    // This object sits under "dev3" so the test can see whether FillDevices replaces it.
    TraceInterface* const old = &owned.Put<Netcat>("dev3", "dev3");
    auto& devices = owned.map;
    Netcat::FillDevices(devices);
    // The ten slots plus the foreign "peer" entry make 11. The existing "dev3" key is overwritten,
    // not added twice.
    ASSERT_EQ(11u, devices.size());
    EXPECT_EQ(other, devices["peer"]);
    EXPECT_NE(old, devices["dev3"]);
    EXPECT_EQ("dev3", old->GetInterfaceName()) << "the replaced object is left alone";
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        // Each slot is a fresh Netcat with defaults: type http, extension raw, empty peer and not
        // tracing.
        auto* slot = dynamic_cast<Netcat*>(devices[name]);
        ASSERT_NE(nullptr, slot);
        EXPECT_EQ(name, slot->GetInterfaceName());
        EXPECT_EQ(name, slot->GetDeviceName());
        EXPECT_EQ("http", slot->GetType());
        EXPECT_EQ("raw", slot->GetExtension());
        EXPECT_EQ("", slot->GetAddress());
        EXPECT_EQ("", slot->GetPort());
        EXPECT_FALSE(slot->IsTracing());
    }
}

TEST(NetcatDevicesTest, PeerIsAnAddressAndAPortOnly) {
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    // Records its words and runs until stopped, as nc does with a live peer.
    stubs.Add("nc", "printf '%s\\n' \"$@\" >> '" + stubs.dir() + "/nc.args'\nexec sleep 30");
    // This recorder catches any dumpcap run. With the raw extension none is expected, which the
    // final check confirms.
    stubs.AddRecorder("dumpcap");
    Netcat slot("dev0");
    const Json ok{{"return", "0"}, {"status", "OK"}};
    const Json invalid{{"return", "22"}, {"status", "nc - Invalid argument"}};
    // A valid peer is set first, so the refused rows can show that the old values stay.
    ASSERT_EQ(ParseReply(slot.SetAddress("192.168.1.20")), ok);
    ASSERT_EQ(ParseReply(slot.SetPort("8000")), ok);
    const struct {
        std::string address, port;
        bool accepted;
    } peers[] = {
        {"10.0.0.1", "1", true},
        {"peer-1.example", "65535", true},
        {"fe80::1", "443", true},
        {"-l", "4444", false},
        {"1.2.3.4 or port 22", "80", false},
        {"peer", "0", false},
        {"peer", "65536", false},
        {"peer", "http", false},
        {"peer", "-p", false},
        {"peer", "080", false},
        {"peer", "+80", false},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.address + " " + peer.port);
        // These values are saved so each row can restore them before the next step.
        const std::string address_before = slot.GetAddress(), port_before = slot.GetPort();
        // As one "start" request: a refused word starts nothing.
        const auto reply =
            ParseReply(slot.Handler({{"device_command", "start"}, {"ip_address", peer.address}, {"port", peer.port}}));
        if (peer.accepted) {
            EXPECT_EQ(reply, ok);
            // nc gets exactly the address and the port as two words. A word such as "-l" is
            // refused, so it can never reach nc as an option.
            EXPECT_EQ(peer.address + "\n" + peer.port + "\n", stubs.Args("nc"));
            EXPECT_EQ(ParseReply(slot.Stop())["return"], "0");
        } else {
            EXPECT_EQ(reply, invalid);
            EXPECT_FALSE(slot.IsTracing());
            EXPECT_EQ("", stubs.Args("nc")) << "nc is not run";
        }
        // The args file is removed so the next row sees only its own nc run.
        std::filesystem::remove(stubs.dir() + "/nc.args");

        // The same words one by one, and from a loaded description: a
        // refused word keeps the current value.
        const std::string address = slot.GetAddress(), port = slot.GetPort();
        // The table's flag covers the pair, but each setter judges one word. For {"peer","0"},
        // set_address is ok and set_port is invalid.
        const bool good_address = ClientWords::IsAddress(peer.address), good_port = ClientWords::IsPort(peer.port);
        EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "set_address"}, {"value", peer.address}})),
                  good_address ? ok : invalid);
        EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "set_port"}, {"value", peer.port}})),
                  good_port ? ok : invalid);
        EXPECT_EQ(good_address ? peer.address : address, slot.GetAddress());
        EXPECT_EQ(good_port ? peer.port : port, slot.GetPort());
        // The peer is reset before Deserialize, so a refused word must fall back to address_before
        // and port_before.
        ASSERT_EQ(ParseReply(slot.SetAddress(address_before)), ok);
        ASSERT_EQ(ParseReply(slot.SetPort(port_before)), ok);
        const nlohmann::json description{
            {"enabled", true}, {"device_name", "dev0"}, {"ip_address", peer.address}, {"port", peer.port}};
        // Deserialize answers ok even when some words are refused, and it keeps only the accepted
        // ones.
        EXPECT_EQ(ParseReply(slot.Deserialize(description.dump())), ok);
        EXPECT_EQ(good_address ? peer.address : address_before, slot.GetAddress());
        EXPECT_EQ(good_port ? peer.port : port_before, slot.GetPort());
        // Serialize reports the values the slot now holds, after any refused words were dropped.
        const auto info = ParseReply(slot.Serialize()->Dump());
        EXPECT_EQ(slot.GetAddress(), info["ip_address"]);
        EXPECT_EQ(slot.GetPort(), info["port"]);
        ASSERT_EQ(ParseReply(slot.SetAddress(address_before)), ok);
        ASSERT_EQ(ParseReply(slot.SetPort(port_before)), ok);
    }
    EXPECT_EQ("", stubs.Args("dumpcap"));
}

// A platform saved before any peer was set must restore an empty peer. It must not keep the values
// set after that save.
TEST(NetcatDevicesTest, PeerNeverSetComesBackFromASavedPlatform) {
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    stubs.AddRecorder("nc");
    stubs.AddRecorder("dumpcap");
    kelvora::test::OwnedDevices<TraceInterface> owned;
    Netcat& slot = owned.Put<Netcat>("dev7", "dev7");
    Platform platform(owned.map);
    const Json ok{{"return", "0"}, {"status", "OK"}};
    const Json invalid{{"return", "22"}, {"status", "nc - Invalid argument"}};
    ASSERT_EQ(ParseReply(platform.Save("no-peer")), ok);
    ASSERT_EQ(ParseReply(slot.SetAddress("10.0.0.1")), ok);
    ASSERT_EQ(ParseReply(slot.SetPort("9000")), ok);
    ASSERT_EQ(ParseReply(platform.Save("peer")), ok);

    EXPECT_EQ(ParseReply(platform.Load("no-peer")), ok);
    // Loading "no-peer" clears the address and port that were set after that save.
    EXPECT_EQ("", slot.GetAddress());
    EXPECT_EQ("", slot.GetPort());
    for (const char* format : {"raw", "pcapng"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(ParseReply(slot.SetExtension(format)), ok);
        // Without a peer, start is refused in both raw and pcapng modes, before nc or dumpcap is
        // launched.
        EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "start"}})), invalid);
        EXPECT_FALSE(slot.IsTracing());
    }
    EXPECT_EQ("", stubs.Args("nc"));
    EXPECT_EQ("", stubs.Args("dumpcap"));

    // The empty word takes a peer away one part at a time, too.
    ASSERT_EQ(ParseReply(platform.Load("peer")), ok);
    EXPECT_EQ("10.0.0.1", slot.GetAddress());
    // An empty word is accepted and clears one part. Once both are empty, start is refused again.
    EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "set_port"}, {"value", ""}})), ok);
    EXPECT_EQ("", slot.GetPort());
    EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "set_address"}, {"value", ""}})), ok);
    EXPECT_EQ("", slot.GetAddress());
    EXPECT_EQ(ParseReply(slot.Handler({{"device_command", "start"}})), invalid);
}
