#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "netcat.h"
#include "owned-devices.h"
#include "test-support.h"

using kelvora::test::ParseReply;
using Json = nlohmann::json;

TEST(NetcatDevicesTest, AlwaysTheSameTenSlots) {
    const std::list<std::string> expected{"dev0", "dev1", "dev2", "dev3", "dev4",
                                          "dev5", "dev6", "dev7", "dev8", "dev9"};
    EXPECT_EQ(expected, Netcat::GetDevices());

    // Whatever the map held under a slot's name is replaced, not deleted.
    kelvora::test::OwnedDevices<TraceInterface> owned;
    TraceInterface* const other = &owned.Put<Netcat>("peer", "peer");
    TraceInterface* const old = &owned.Put<Netcat>("dev3", "dev3");
    auto& devices = owned.map;
    Netcat::FillDevices(devices);
    ASSERT_EQ(11u, devices.size());
    EXPECT_EQ(other, devices["peer"]);
    EXPECT_NE(old, devices["dev3"]);
    EXPECT_EQ("dev3", old->GetInterfaceName()) << "the replaced object is left alone";
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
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

TEST(NetcatDevicesTest, PeerTakesAnyText) {
    Netcat slot("dev0");
    const Json ok{{"return", "0"}, {"status", "OK"}};
    const struct {
        std::string address, port;
    } peers[] = {{"192.168.1.20", "8000"}, {"peer.example", "http"}, {"not an address", "99999"}, {"", ""}};
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.address + " " + peer.port);
        EXPECT_EQ(ParseReply(slot.SetAddress(peer.address)), ok);
        EXPECT_EQ(ParseReply(slot.SetPort(peer.port)), ok);
        EXPECT_EQ(peer.address, slot.GetAddress());
        EXPECT_EQ(peer.port, slot.GetPort());
        const auto info = ParseReply(slot.Serialize()->Dump());
        EXPECT_EQ(peer.address, info["ip_address"]);
        EXPECT_EQ(peer.port, info["port"]);
    }
}
