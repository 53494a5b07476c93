/*
 * Checks how the ASCDump device names itself and how it discovers CAN interfaces from a sysfs tree
 * built in a temporary directory. NetFixture creates class/net with one directory per entry,
 * optionally with a type file. The label tests build devices directly, while the discovery tests
 * hand the fixture's root to FillDevicesFrom and inspect the map it fills. Discovered devices are
 * freed by OwnedDevices, so any pointer the test puts in that map itself must be removed again
 * before the map goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>

#include "ascdump.h"
#include "owned-devices.h"
#include "test-support.h"

using kelvora::test::ParseReply;
using kelvora::test::WriteFile;

namespace {

struct Entry {
    std::string name;
    const char* type;  // nullptr: a directory without a type file
};

// A sysfs tree in a temporary directory with the given network interfaces.
class NetFixture {
public:
    // Each entry becomes a directory under class/net, and its type text is written verbatim,
    // trailing newline included, as sysfs shows it.
    explicit NetFixture(std::initializer_list<Entry> entries) {
        std::filesystem::create_directories(net());
        for (const auto& entry : entries) {
            std::filesystem::create_directory(net() + entry.name);
            if (entry.type != nullptr) WriteFile(net() + entry.name + "/type", entry.type);
        }
    }
    // Ends in a slash, so callers append "class/net/" and discovery receives a root it can
    // concatenate onto.
    std::string root() const { return dir.path() + "/"; }
    std::string net() const { return root() + "class/net/"; }

private:
    kelvora::test::TempDir dir;
};

// The discovered devices are the test's to free.
using Devices = kelvora::test::OwnedDevices<TraceInterface>;

// Compares keys as a set, so the check ignores the devices the map holds.
std::set<std::string> Keys(const std::map<std::string, TraceInterface*>& map) {
    std::set<std::string> keys;
    for (const auto& entry : map) keys.insert(entry.first);
    return keys;
}

}  // namespace

TEST(ASCDumpLabel, NumberPartCountsFromOne) {
    const struct {
        const char* name;
        const char* label;
    } cases[] = {
        {"can0", "can01"},
        {"can9", "can10"},
        {"vcan12", "vcan13"},
        {"can99", "can100"},
        {"can1x", "can02"},
        {"can007", "can08"},
        // No digit: the name is its own label.
        {"canbus", "canbus"},
        // Beyond 32 bits the number still counts on, in decimal.
        {"can2147483647", "can2147483648"},
        {"can99999999999999999999", "can100000000000000000000"},
    };
    // Each row checks the label in two places, through the getter and in the serialized form,
    // while the interface keeps the OS name unchanged. The serialized defaults are type can,
    // extension asc and speed 2000000.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ASCDump device(row.name);
        EXPECT_EQ(device.GetDeviceName(), row.label);
        EXPECT_EQ(device.GetInterfaceName(), row.name);
        const auto info = ParseReply(device.Serialize()->Dump());
        EXPECT_EQ(info["device_name"], row.label);
        EXPECT_EQ(info["interface"], row.name);
        EXPECT_EQ(info["type"], "can");
        EXPECT_EQ(info["extension"], "asc");
        EXPECT_EQ(info["speed"], "2000000");
    }
}

// Only directories whose type file holds 280 are kept. The plain file bonding_masters also holds
// 280 but is not offered, and neither is "bare", which has no type file.
TEST(ASCDumpDiscovery, OffersInterfacesOfLinkType280Only) {
    NetFixture sysfs({{"can0", "280\n"}, {"vcan12", "280\n"}, {"eth0", "1\n"}, {"lo", "772\n"}, {"bare", nullptr}});
    WriteFile(sysfs.net() + "bonding_masters", "280\n");
    Devices devices;
    ASCDump::FillDevicesFrom(devices.map, sysfs.root());

    EXPECT_EQ(Keys(devices.map), (std::set<std::string>{"can0", "vcan12"}));
    for (const auto& [key, label] : std::map<std::string, std::string>{{"can0", "can01"}, {"vcan12", "vcan13"}}) {
        SCOPED_TRACE(key);
        auto* device = dynamic_cast<ASCDump*>(devices.map[key]);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetInterfaceName(), key);
        EXPECT_EQ(device->GetDeviceName(), label);
    }
}

// The replaced pointer is owned by old_device's unique_ptr, not by the map.
TEST(ASCDumpDiscovery, ReplacesAnEntryOfTheSameNameWithoutFreeingIt) {
    NetFixture sysfs({{"can0", "280\n"}});
    auto old_device = std::make_unique<ASCDump>("can0");
    old_device->SetName("kept");
    Devices devices;
    devices.map["can0"] = old_device.get();
    ASCDump::FillDevicesFrom(devices.map, sysfs.root());
    const bool replaced = devices.map["can0"] != old_device.get();
    // If discovery kept the old pointer, it is erased so that OwnedDevices does not free an object
    // the unique_ptr also deletes.
    if (!replaced) devices.map.erase("can0");

    ASSERT_TRUE(replaced);
    EXPECT_EQ(devices.map["can0"]->GetDeviceName(), "can01");
    EXPECT_EQ(old_device->GetDeviceName(), "kept") << "the old object is left alone";
}

TEST(ASCDumpDiscovery, NoCANInterfaceAddsNothing) {
    NetFixture sysfs({{"eth0", "1\n"}});
    Devices devices;
    ASCDump::FillDevicesFrom(devices.map, sysfs.root());
    EXPECT_TRUE(devices.map.empty());
}

// Without class/net under the root, the filesystem_error reaches the caller instead of yielding an
// empty map.
TEST(ASCDumpDiscovery, MissingNetworkClassIsPassedOn) {
    kelvora::test::TempDir empty;
    Devices devices;
    EXPECT_THROW(ASCDump::FillDevicesFrom(devices.map, empty.path() + "/"), std::filesystem::filesystem_error);
}
