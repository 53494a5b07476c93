/*
 * Tests Cat::GetDevicesFrom and Cat::FillDevicesFrom against a temporary tree laid out like sysfs.
 * The tree has a PCI serial driver directory whose entries hold tty/ttySN folders, a USB serial
 * directory of ttyUSBN folders, and a device node directory. The fixture builds ttyS4 and ttyS5
 * directly and ttyS6 behind a symlinked entry. It also adds an entry with no ports and two plain
 * control files, and gives ttyUSB0 a node while ttyUSB1 has none. The expected result is the three
 * PCI ports in any order, followed by the USB ports that have a node.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "cat.h"
#include "owned-devices.h"
#include "test-support.h"

namespace fs = std::filesystem;

namespace {

// A PCI serial driver directory, a USB serial device directory and a device
// node directory, laid out as the kernel shows them.
class CatDiscoveryTest : public ::testing::Test {
protected:
    kelvora::test::TempDir temp;
    const std::string pci = temp.path() + "/pci-serial";
    const std::string usb = temp.path() + "/usb-serial";
    // The trailing slash matters, because names are appended directly, as in dev + "ttyUSB0".
    const std::string dev = temp.path() + "/dev/";

    void SetUp() override {
        fs::create_directories(pci + "/0000:00:16.3/tty/ttyS4");
        fs::create_directories(pci + "/0000:00:16.4/tty/ttyS5");
        // A driver entry without ports, and the driver's control files.
        fs::create_directories(pci + "/0000:00:17.0");
        // Plain files in the driver directory are not device entries and must yield no names.
        kelvora::test::WriteFile(pci + "/new_id", "");
        kelvora::test::WriteFile(pci + "/bind", "");
        // Driver entries are links into the device tree: they are followed.
        fs::create_directories(temp.path() + "/devices/0000:01:00.0/tty/ttyS6");
        fs::create_directory_symlink(temp.path() + "/devices/0000:01:00.0", pci + "/0000:01:00.0");

        fs::create_directories(usb + "/ttyUSB0");
        fs::create_directories(usb + "/ttyUSB1");  // its node is missing
        fs::create_directories(dev);
        kelvora::test::WriteFile(dev + "ttyUSB0", "");
    }
};

// Order within the PCI group is not fixed, so results are sorted before comparison; the list is
// taken by value.
std::vector<std::string> Sorted(std::list<std::string> names) {
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace

TEST_F(CatDiscoveryTest, PciPortsFirstThenUsbPortsWithANode) {
    const auto names = Cat::GetDevicesFrom(pci, usb, dev);
    ASSERT_EQ(4u, names.size()) << ::testing::PrintToString(names);
    // The USB port must come last; only the names before it are sorted and compared.
    EXPECT_EQ("ttyUSB0", names.back());
    EXPECT_EQ(Sorted({names.begin(), std::prev(names.end())}), (std::vector<std::string>{"ttyS4", "ttyS5", "ttyS6"}));
}

TEST_F(CatDiscoveryTest, MissingSourcesGiveNoNames) {
    const std::string missing = temp.path() + "/missing";
    const struct {
        const char* what;
        std::string pci_dir, usb_dir;
        std::vector<std::string> expected;
    } cases[] = {
        {"no PCI driver", missing, usb, {"ttyUSB0"}},
        {"no USB serial bus", pci, missing, {"ttyS4", "ttyS5", "ttyS6"}},
        {"neither", missing, missing, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A missing source directory contributes nothing and is not an error.
        EXPECT_EQ(c.expected, Sorted(Cat::GetDevicesFrom(c.pci_dir, c.usb_dir, dev)));
    }
}

TEST_F(CatDiscoveryTest, FillDevicesAddsOneSerialDevicePerPort) {
    // Whatever the map held under a port's name is replaced, not deleted.
    kelvora::test::OwnedDevices<TraceInterface> owned;
    // ttyACM7 is a name discovery never produces, so its entry must come through the fill
    // unchanged.
    TraceInterface* const other = &owned.Put<Cat>("ttyACM7", "ttyACM7");
    // old occupies a discovered name, so the fill must put a new object in its place.
    TraceInterface* const old = &owned.Put<Cat>("ttyUSB0", "ttyUSB0");
    auto& devices = owned.map;
    Cat::FillDevicesFrom(devices, pci, usb, dev);

    // 5 = 3 PCI ports + 1 USB port + the existing ttyACM7; ttyUSB0 replaces an entry rather than
    // adding one.
    ASSERT_EQ(5u, devices.size());
    EXPECT_EQ(other, devices["ttyACM7"]);
    EXPECT_NE(old, devices["ttyUSB0"]);
    // old is still held by owned, so it can still be read after the map stops pointing to it.
    EXPECT_EQ("ttyUSB0", old->GetInterfaceName()) << "the replaced object is left alone";
    for (const char* name : {"ttyS4", "ttyS5", "ttyS6", "ttyUSB0"}) {
        SCOPED_TRACE(name);
        // dynamic_cast checks that each discovered entry really is a Cat.
        auto* port = dynamic_cast<Cat*>(devices[name]);
        ASSERT_NE(nullptr, port);
        EXPECT_EQ(name, port->GetInterfaceName());
        EXPECT_EQ(name, port->GetDeviceName()) << "a serial port keeps its OS name as its label";
        EXPECT_EQ("serial", port->GetType());
        EXPECT_EQ("log", port->GetExtension());
        // A new port starts in log format at 115200 and not tracing.
        EXPECT_EQ("115200", port->GetSpeed());
        EXPECT_FALSE(port->IsTracing());
    }
}
