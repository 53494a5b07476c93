/*
 * Checks RelayPorts::Choose against a table of serial port name lists, each with the exact
 * name-to-port map it must produce. Every chosen port must also pass ClientWords::IsPort, and no
 * two names may share one.
 */
#include "relay-ports.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>

#include "client-words.h"

TEST(RelayPortsTest, EveryPortGetsItsOwnValidUdpPort) {
    using Ports = std::map<std::string, std::string>;
    // In the expected maps, ttyS10 gives "33310" ("333" then its digits). ttyUSB100 would give
    // 333100, which is above 65535, so it gets "33400" instead. A name listed twice gets one
    // entry.
    const struct {
        const char* what;
        std::list<std::string> names;
        Ports expected;
    } cases[] = {
        {"names with the same digits", {"ttyUSB0", "ttyS0"}, {{"ttyS0", "3330"}, {"ttyUSB0", "33400"}}},
        {"digits that differ keep their own",
         {"ttyS10", "ttyUSB1", "ttyUSB0"},
         {{"ttyS10", "33310"}, {"ttyUSB0", "3330"}, {"ttyUSB1", "3331"}}},
        {"beyond 65535", {"ttyUSB100"}, {{"ttyUSB100", "33400"}}},
        {"no digits", {"console"}, {{"console", "333"}}},
        {"several moved, in name order",
         {"ttyUSB999", "ttyUSB0", "ttyS0", "ttyACM0"},
         {{"ttyACM0", "3330"}, {"ttyS0", "33400"}, {"ttyUSB0", "33401"}, {"ttyUSB999", "33402"}}},
        {"listed twice", {"ttyS1", "ttyS1"}, {{"ttyS1", "3331"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ports ports = RelayPorts::Choose(c.names);
        EXPECT_EQ(c.expected, ports);
        std::set<std::string> distinct;
        for (const auto& [name, port] : ports) {
            EXPECT_TRUE(ClientWords::IsPort(port)) << name << " " << port;
            distinct.insert(port);
        }
        EXPECT_EQ(ports.size(), distinct.size());
    }
}
