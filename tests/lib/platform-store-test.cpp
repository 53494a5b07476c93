/*
 * Exercises the platform store. Save writes every device's serialized settings as one JSON array
 * under a platform name. Load reads such a file back into the devices and records the platform
 * name in the settings file. Get, Remove and List work on the stored files directly. The fixture
 * holds one device of each kind, keyed by interface name, and a Platform built over that map, so
 * comparing Descriptions before and after a call shows whether any device changed. Tests check the
 * files under PLATFORM_DESTINATION and SETTINGS_DESTINATION as well as the JSON replies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "destinations.h"
#include "each-kind-test.h"
#include "log-capture.h"
#include "platform.h"
#include "test-devices.h"
#include "test-support.h"
#include "tmpfs-mount.h"
#include "trigger-lcd-interface.h"

namespace fs = std::filesystem;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WriteFile;
using nlohmann::json;

namespace {

// Round-trips a device's own serialization through the reply parser, so two descriptions compare
// as JSON values rather than as text with its spacing.
json Describe(const TraceInterface& device) { return ParseReply(device.Serialize()->Dump()); }

// Replies carry their codes as strings: "0" for success, and "1" for a failure such as a name with
// no stored file.
const json kOk = {{"return", "0"}, {"status", "OK"}};
const json kMissing = {{"return", "1"}, {"status", "Platform does not exist!"}};

class PlatformStoreTest : public kelvora::test::EachKindTest {
protected:
    // These four interface names reappear as the keys of traces, and saved files list exactly
    // these names in each element's "interface" field.
    PlatformStoreTest() : EachKindTest("can0", "ttyS0", "http0", "eth0") {}

    // std::map keeps its keys sorted, and Save writes the devices in that order: can0, eth0,
    // http0, ttyS0.
    std::map<std::string, TraceInterface*> traces{
        {"can0", &can}, {"ttyS0", &serial}, {"http0", &http}, {"eth0", &ethernet}};
    // Declared after traces because members are initialized in declaration order, so the map
    // exists when the platform is built from it.
    Platform platform{traces};

    // Snapshot of every device's full state, keyed like traces. Tests take one before a call and
    // compare it afterwards, so any field a load applied, or failed to restore, shows as a
    // difference.
    std::map<std::string, json> Descriptions() const {
        std::map<std::string, json> all;
        for (const auto& [name, device] : traces) all[name] = Describe(*device);
        return all;
    }
    // create_directory returns false without throwing when the folder already exists, so repeated
    // calls are harmless. The file is written directly, not through Save, so tests can plant
    // content that Save would never produce.
    static void WritePlatform(const std::string& name, const json& content) {
        fs::create_directory(PLATFORM_DESTINATION);
        WriteFile(PLATFORM_DESTINATION + name, content.dump());
    }
    // One enabled platform element that names a device by interface and sets only its device_name,
    // which is enough to see whether Load applied it.
    static json Element(const std::string& interface, const std::string& label) {
        return {{"enabled", true}, {"interface", interface}, {"device_name", label}};
    }
};

}  // namespace

TEST_F(PlatformStoreTest, LoadRestoresWhatSaveStoredForEveryKind) {
    // Each device gets settings of its own before the save, so the snapshot holds values that a
    // load must bring back.
    can.SetName("bench-can");
    can.SetExtension("pcapng");
    can.SetSpeed("250000");
    serial.Disable();
    serial.SetSpeed("115200");
    http.SetAddress("10.0.0.5");
    http.SetPort("9000");
    ethernet.SetName("mirror");
    const auto saved = Descriptions();
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);

    // Renaming every device and flipping its enabled state means the enabled flag must be restored
    // too, whichever way it started.
    for (const auto& [name, device] : traces) {
        device->SetName("changed");
        device->IsEnabled() ? device->Disable() : device->Enable();
    }
    can.SetExtension("asc");
    can.SetSpeed("1");
    serial.SetSpeed("2");
    http.SetAddress("10.9.9.9");
    http.SetPort("1");
    // Guards the test itself: if the changes left the state equal to the saved one, the final
    // check would pass even for a load that did nothing.
    ASSERT_NE(Descriptions(), saved);

    EXPECT_EQ(ParseReply(platform.Load("bench")), kOk);
    EXPECT_EQ(Descriptions(), saved);
}

TEST_F(PlatformStoreTest, SavedFileListsEveryDeviceInKeyOrder) {
    serial.Disable();
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);
    // The stored file is parsed like a reply, so it must be valid JSON on its own.
    const json file = ParseReply(ReadFile(PLATFORM_DESTINATION + "bench"));
    ASSERT_TRUE(file.is_array());
    std::vector<std::string> order;
    for (const auto& element : file) order.push_back(element.at("interface"));
    // Element order follows the sorted keys of traces, not the order in which the devices were set
    // up.
    EXPECT_EQ(order, (std::vector<std::string>{"can0", "eth0", "http0", "ttyS0"}));
    // ttyS0 sorts last, so element 3 is the serial device; it matches its own description, the
    // disabled flag included.
    EXPECT_EQ(file.at(3), Describe(serial)) << "disabled devices are saved too";
    EXPECT_EQ(file.at(3).at("enabled"), false);
}

TEST_F(PlatformStoreTest, SaveReplacesAnExistingFile) {
    // The old file holds five elements for devices that do not exist here. Afterwards exactly four
    // remain, so Save replaces the file rather than merging into it.
    WritePlatform("bench", json::array({Element("can9", "old"), Element("can8", "old"), Element("can7", "old"),
                                        Element("can6", "old"), Element("can5", "old")}));
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);
    EXPECT_EQ(ParseReply(ReadFile(PLATFORM_DESTINATION + "bench")).size(), 4u);
}

TEST_F(PlatformStoreTest, ElementWithoutInterfaceWarnsWithItsIndexAndOthersApply) {
    // Element 1 lacks "interface" and element 3 has an empty one. Both count as empty, and each
    // warning names the element's position in the array, counted from zero.
    WritePlatform("bench", json::array({Element("can0", "first"),
                                        {{"enabled", true}, {"device_name", "lost"}},
                                        Element("eth0", "third"),
                                        Element("", "lost too")}));
    // With this pattern, each expected line carries the level, source file, a position in it, the
    // function and the message, so the check pins the warning to Load as well as its text.
    kelvora::test::LogCapture log("%l|%g|%#|%!|%v");
    EXPECT_EQ(ParseReply(platform.Load("bench")), kOk);
    EXPECT_EQ(log.Text(),
              "warning|lib/platform.cpp|170|Load|device 1 - empty\n"
              "warning|lib/platform.cpp|170|Load|device 3 - empty\n");
    EXPECT_EQ(can.GetDeviceName(), "first");
    EXPECT_EQ(ethernet.GetDeviceName(), "third");
    // http0 had no element, so it keeps its name, which here equals its interface name.
    EXPECT_EQ(http.GetDeviceName(), "http0");
}

TEST_F(PlatformStoreTest, ElementOfUnknownInterfaceIsSkippedSilently) {
    // can7 is not a key of traces. Load skips it without a warning, unlike an element with no
    // interface, and still applies the rest.
    WritePlatform("bench", json::array({Element("can7", "ghost"), Element("http0", "peer")}));
    kelvora::test::LogCapture log("%l|%v");
    EXPECT_EQ(ParseReply(platform.Load("bench")), kOk);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(http.GetDeviceName(), "peer");
    // The can7 element did not fall back to the CAN device that does exist.
    EXPECT_EQ(can.GetDeviceName(), "can0");
}

TEST_F(PlatformStoreTest, LoadRecordsThePlatformInTheSettings) {
    // Load stores the platform's name in the settings JSON. It replaces an older "platform" value,
    // keeps the other keys, and creates the file when it is missing.
    struct Case {
        const char* what;
        const char* before;  // nullptr: no settings file
        json after;
    };
    const Case cases[] = {
        {"keeps trigger-interface",
         R"({"trigger-interface":"ttyUSB0","platform":"old"})",
         {{"trigger-interface", "ttyUSB0"}, {"platform", "bench"}}},
        {"creates the file", nullptr, {{"platform", "bench"}}},
    };
    // An empty array is a valid platform that changes no device, so only the effect on the
    // settings is under test.
    WritePlatform("bench", json::array());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // fs::remove returns false without throwing when there is nothing to remove, so each case
        // starts from a known absence.
        fs::remove(SETTINGS_DESTINATION);
        if (c.before) WriteFile(SETTINGS_DESTINATION, c.before);
        EXPECT_EQ(ParseReply(platform.Load("bench")), kOk);
        EXPECT_EQ(ParseReply(ReadFile(SETTINGS_DESTINATION)), c.after);
    }
}

namespace {

// A device whose settings take so long that the daemon's stop overtakes them.
class HaltingCAN : public kelvora::test::TestCAN {
public:
    // Holds a reference to the platform, which therefore has to exist before this device and
    // outlive its use.
    HaltingCAN(const std::string& name, Platform& platform) : TestCAN(name), platform(platform) {}
    // Halts the platform as soon as Load hands this device its element, then applies the element
    // anyway. What the load does after that point is what the test observes.
    std::string Deserialize(const std::string& text) override {
        platform.Halt();
        return TestCAN::Deserialize(text);
    }

private:
    Platform& platform;
};

}  // namespace

// A load that the daemon's stop ends is not recorded as loaded: the settings
// are as they were, to the byte, or still missing.
TEST(PlatformStoreStopTest, LoadEndedByTheStopLeavesTheSettingsAsTheyWere) {
    // The first case has spacing and a trailing newline, so any rewrite of the settings file would
    // show, even one with the same content.
    const char* const cases[] = {"{\"trigger-interface\": \"ttyUSB0\", \"platform\": \"bench\"}\n", nullptr};
    for (const char* before : cases) {
        SCOPED_TRACE(before ? before : "no settings");
        kelvora::test::TraceRoot root;
        std::map<std::string, TraceInterface*> traces;
        // Built over an empty map that is filled afterwards, because HaltingCAN needs the platform
        // first. The load still reaches both devices, so it reads the map when it is called, not
        // when it is built.
        Platform platform(traces);
        HaltingCAN halting("can0", platform);
        kelvora::test::TestCAN after("can1");
        traces = {{"can0", &halting}, {"can1", &after}};
        fs::create_directory(PLATFORM_DESTINATION);
        // can0 sorts before can1, so the halt happens while can0 is being applied, and can1 is the
        // device that comes after the stop.
        WriteFile(PLATFORM_DESTINATION + "road", json::array({{{"interface", "can0"}, {"speed", "250000"}},
                                                              {{"interface", "can1"}, {"speed", "250000"}}})
                                                     .dump());
        if (before) WriteFile(SETTINGS_DESTINATION, before);

        EXPECT_EQ(ParseReply(platform.Load("road")),
                  (json{{"return", "1"}, {"status", "Platform load ended: the daemon is stopping"}}));
        if (before) {
            EXPECT_EQ(ReadFile(SETTINGS_DESTINATION), before);
        } else {
            EXPECT_FALSE(fs::exists(SETTINGS_DESTINATION));
        }
        // can1 stays at 500000 rather than the file's 250000.
        EXPECT_EQ(after.GetSpeed(), "500000") << "no device after the stop";
    }
}

TEST_F(PlatformStoreTest, UnexaminableSettingsAreReportedNotReplaced) {
    WritePlatform("bench", json::array());
    // A link to itself: its status cannot be read, yet something is there.
    fs::create_symlink(SETTINGS_DESTINATION, SETTINGS_DESTINATION);
    std::string text;
    // Examining the settings path fails with an error rather than finding nothing. Load must turn
    // that error into a reply that names the path instead of throwing, and must leave the link in
    // place instead of writing a fresh file.
    ASSERT_NO_THROW(text = platform.Load("bench"));
    const json reply = ParseReply(text);
    EXPECT_EQ(reply["return"], "1");
    EXPECT_NE(reply.value("status", "").find(SETTINGS_DESTINATION), std::string::npos) << text;
    // symlink_status examines the link itself, so this check works even though status on the link
    // cannot be read.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(SETTINGS_DESTINATION)));
}

TEST_F(PlatformStoreTest, LoadOfMissingNameTouchesNothing) {
    const std::string settings = "{\"trigger-interface\": \"ttyUSB0\"}\n";
    // The settings text and the device states are captured first; a missing platform name must
    // leave both exactly as they were.
    WriteFile(SETTINGS_DESTINATION, settings);
    const auto before = Descriptions();
    EXPECT_EQ(ParseReply(platform.Load("nothing")), kMissing);
    EXPECT_EQ(ReadFile(SETTINGS_DESTINATION), settings);
    EXPECT_EQ(Descriptions(), before);
}

TEST_F(PlatformStoreTest, GetReturnsTheStoredTextUnchanged) {
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"edited by hand", "[ {\"interface\" : \"can0\",\n  \"device_name\":\"b\\u00e4nch\"} ]\r\n\n"},
        {"not JSON at all", std::string("plain\0text\n", 11)},
        {"empty", ""},
    };
    fs::create_directory(PLATFORM_DESTINATION);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(PLATFORM_DESTINATION + "edited", c.content);
        EXPECT_EQ(Platform::Get("edited"), c.content);
    }
    // Only a missing file gets a JSON reply; existing content is returned raw, whatever it holds.
    EXPECT_EQ(ParseReply(Platform::Get("nothing")), kMissing);
}

TEST_F(PlatformStoreTest, RemoveDeletesAFileAndAcceptsAMissingName) {
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);
    EXPECT_EQ(ParseReply(Platform::Remove("bench")), kOk);
    EXPECT_FALSE(fs::exists(PLATFORM_DESTINATION + "bench"));
    // A second Remove of the same name still answers kOk, so removal does not require the file to
    // exist.
    EXPECT_EQ(ParseReply(Platform::Remove("bench")), kOk);
}

TEST_F(PlatformStoreTest, RemoveOfNonEmptyDirectoryIsReportedAndKeepsIt) {
    fs::create_directories(PLATFORM_DESTINATION + "folder");
    WriteFile(PLATFORM_DESTINATION + "folder/inner", "x");
    // A directory in the platform folder is addressed by its plain name. Removal fails because the
    // directory has content, and the reply carries the full path.
    const json reply = ParseReply(Platform::Remove("folder"));
    EXPECT_EQ(reply["return"], "1");
    EXPECT_NE(reply["status"].get<std::string>().find(PLATFORM_DESTINATION + "folder"), std::string::npos)
        << reply.dump();
    EXPECT_EQ(ReadFile(PLATFORM_DESTINATION + "folder/inner"), "x");
}

TEST_F(PlatformStoreTest, ListCreatesAMissingDirectoryAndNamesEveryEntry) {
    // List on a missing platform folder creates it and returns an empty array.
    const json empty = ParseReply(Platform::List());
    EXPECT_TRUE(empty.empty()) << empty.dump();
    EXPECT_TRUE(fs::is_directory(PLATFORM_DESTINATION));

    // The Save replies are not checked here; the listing shows whether the saves worked.
    platform.Save("bench");
    platform.Save("road");
    // A directory is listed by name, like any file.
    fs::create_directory(PLATFORM_DESTINATION + "folder");
    auto names = ParseReply(Platform::List()).get<std::vector<std::string>>();
    // List's order is not relied on, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bench", "folder", "road"}));
}

TEST_F(PlatformStoreTest, UncreatablePlatformDirectoryIsAReplyNotAnException) {
    // A missing folder would be made: a user's file stands in the way.
    WriteFile(root.base() + "/blocked", "a user's");
    // PLATFORM_DESTINATION is a global that tests reassign. Pointing it below a regular file makes
    // every attempt to create the folder fail.
    PLATFORM_DESTINATION = root.base() + "/blocked/platform/";
    const std::pair<const char*, std::function<std::string()>> operations[] = {
        {"Save", [&] { return platform.Save("bench"); }},
        {"Load", [&] { return platform.Load("bench"); }},
        {"Get", [] { return Platform::Get("bench"); }},
        {"List", [] { return Platform::List(); }},
    };
    // Each operation that needs the folder must answer with a "1" reply naming the folder path
    // instead of throwing.
    for (const auto& [what, run] : operations) {
        SCOPED_TRACE(what);
        std::string text;
        ASSERT_NO_THROW(text = run());
        const json reply = ParseReply(text);
        EXPECT_EQ(reply["return"], "1");
        EXPECT_NE(reply["status"].get<std::string>().find(PLATFORM_DESTINATION), std::string::npos) << text;
    }
    // No settings file was created, and the file in the way kept its content.
    EXPECT_FALSE(fs::exists(SETTINGS_DESTINATION));
    EXPECT_EQ(ReadFile(root.base() + "/blocked"), "a user's");
}

TEST_F(PlatformStoreTest, NamesThatAreNotOnePlainFileNameAreRefused) {
    // A victim beside the platform directory that a path could reach, and an
    // empty platform directory that the empty name would remove.
    const std::string victim_text = json::array({Element("can0", "hijacked")}).dump();
    WriteFile(root.base() + "/victim", victim_text);
    fs::create_directory(PLATFORM_DESTINATION);
    const auto before = Descriptions();
    const json refused = {{"return", "1"}, {"status", "Invalid platform name!"}};

    // Every operation must refuse each of these: the empty name, the dot names, any slash,
    // absolute paths, a name with two dots inside it, and one whose NUL is kept by an explicit
    // length.
    const std::string names[] = {
        "", ".", "..", "../victim", "a/b", "/victim", root.base() + "/victim", "a..b", std::string("victim\0", 7)};
    for (const auto& name : names) {
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_EQ(ParseReply(platform.Save(name)), refused);
        EXPECT_EQ(ParseReply(platform.Load(name)), refused);
        EXPECT_EQ(ParseReply(Platform::Get(name)), refused);
        EXPECT_EQ(ParseReply(Platform::Remove(name)), refused);
    }
    // Nothing outside was touched: the victim kept its text, the empty folder was neither filled
    // nor removed, no settings were written and no device changed.
    EXPECT_EQ(ReadFile(root.base() + "/victim"), victim_text);
    EXPECT_TRUE(fs::is_directory(PLATFORM_DESTINATION));
    EXPECT_TRUE(fs::is_empty(PLATFORM_DESTINATION));
    EXPECT_FALSE(fs::exists(SETTINGS_DESTINATION));
    EXPECT_EQ(Descriptions(), before);
}

TEST_F(PlatformStoreTest, WritesToAReadOnlyVolumeAreReportedAndChangeNothing) {
    KELVORA_RERUN_IN_NAMESPACE({});
    // Settings and platforms on a volume that turned read-only.
    const std::string volume = root.base() + "/volume";
    fs::create_directory(volume);
    kelvora::test::TmpfsMount mount(volume);
    SETTINGS_DESTINATION = volume + "/settings";
    PLATFORM_DESTINATION = volume + "/platform/";
    // This save runs while the volume is still writable, so a stored file exists to compare
    // against later.
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);
    const std::string settings = R"({"platform":"old","trigger-interface":"eth0"})";
    WriteFile(SETTINGS_DESTINATION, settings);
    const std::string stored = ReadFile(PLATFORM_DESTINATION + "bench");
    // Renaming after the save makes the live state differ from the file, so a load that applied
    // anything would change Descriptions.
    can.SetName("renamed");
    const auto before = Descriptions();
    mount.MakeReadOnly();

    // Each failure reads "Cannot write ", then the file's path, then this suffix.
    const std::string no_room = ": Read-only file system";
    std::unordered_map<std::string, std::string> save{{"platform_command", "save"},
                                                      {"platform_command_detail", "bench"}};
    std::unordered_map<std::string, std::string> load{{"platform_command", "load"},
                                                      {"platform_command_detail", "bench"}};
    const struct {
        const char* what;
        std::function<std::string()> run;
        std::string path;
    } cases[] = {
        {"save", [&] { return platform.Handler(save); }, PLATFORM_DESTINATION + "bench"},
        {"load", [&] { return platform.Handler(load); }, SETTINGS_DESTINATION},
        {"set_interface", [] { return TriggerLCDInterface::SetInterface("eth1"); }, SETTINGS_DESTINATION},
    };
    // Every case checks all three effects, so a failing operation must not have written the other
    // file or changed a device.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseReply(c.run()), (json{{"return", "1"}, {"status", "Cannot write " + c.path + no_room}}));
        EXPECT_EQ(ReadFile(SETTINGS_DESTINATION), settings);
        EXPECT_EQ(ReadFile(PLATFORM_DESTINATION + "bench"), stored);
        EXPECT_EQ(Descriptions(), before) << "a load that cannot be recorded applies nothing";
    }
}

// A file saved before names had to be UTF-8, or put there by hand: it is
// read, loaded and removed by its name, and listed as before; only a new
// save under such a name is refused.
TEST_F(PlatformStoreTest, NameThatIsNotUtf8IsReadAndRemovedButNeverSaved) {
    // The name is split into two literals because e is a hex digit: a single literal would let the
    // hex escape swallow it.
    const std::string name =
        "lab\xff"
        "el";
    const json content = json::array({Element("can0", "by hand")});
    WritePlatform(name, content);
    const std::string text = ReadFile(PLATFORM_DESTINATION + name);

    // Only Save requires a UTF-8 name; Get, Load, List and Remove all accept the stored one.
    EXPECT_EQ(ParseReply(platform.Save(name)), (json{{"return", "1"}, {"status", "Invalid platform name!"}}));
    EXPECT_EQ(ReadFile(PLATFORM_DESTINATION + name), text);
    EXPECT_EQ(Platform::Get(name), text);
    EXPECT_EQ(ParseReply(platform.Load(name)), kOk);
    EXPECT_EQ(can.GetDeviceName(), "by hand");
    // List does not return the raw bytes. The invalid byte comes back as a different byte
    // sequence, so a listed name may not equal the name on disk.
    EXPECT_EQ(ParseReply(Platform::List()), json::array({"lab\xef\xbf\xbd"
                                                         "el"}));
    EXPECT_EQ(ParseReply(Platform::Remove(name)), kOk);
    EXPECT_FALSE(fs::exists(PLATFORM_DESTINATION + name));
    EXPECT_EQ(ParseReply(Platform::Get(name)), kMissing);
}

// Saves stage their file in a folder of the daemon's own: the list hides
// that folder and what a cut-short save left in it, and nothing else. Any
// plain name is a platform, however it looks; the staging folder's own name
// can never be one.
TEST_F(PlatformStoreTest, OnlyTheStagingFolderIsHiddenFromTheList) {
    // The first save creates the staging folder inside the platform folder.
    ASSERT_EQ(ParseReply(platform.Save("bench")), kOk);
    ASSERT_TRUE(fs::is_directory(PLATFORM_DESTINATION + "..staging"));
    // A half-written file inside the staging folder, and a staging-like name in the platform
    // folder itself: only the first is hidden.
    WriteFile(PLATFORM_DESTINATION + "..staging/road.a1B2c3", "[{\"interface\":\"can0\"");
    WriteFile(PLATFORM_DESTINATION + ".bench.a1B2c3", ReadFile(PLATFORM_DESTINATION + "bench"));
    const auto Listed = [] {
        std::set<std::string> names;
        for (const auto& name : ParseReply(Platform::List())) names.insert(name.get<std::string>());
        return names;
    };
    EXPECT_EQ(Listed(), (std::set<std::string>{".bench.a1B2c3", "bench"}));
    // A name shaped like a staged file is still a full platform, and it loads.
    EXPECT_EQ(ParseReply(platform.Load(".bench.a1B2c3")), kOk);

    const json refused = {{"return", "1"}, {"status", "Invalid platform name!"}};
    // Names that look like leftovers of a save are all accepted. Only the staging folder's own
    // name and the names refused by every operation are rejected.
    const struct {
        const char* name;
        bool saved;
    } rows[] = {
        {".bench.a1B2c3", true},
        {".x.000000", true},
        {".road.backup", true},
        {".bench", true},
        {".bench.a1B2c", true},
        {"bench.a1B2c3", true},
        {".bench.a1B2c3d", true},
        {"..staging", false},
        {"..", false},
        {".", false},
        {"", false},
        {"a/b", false},
    };
    // The planted .bench.a1B2c3 is saved over, and the set keeps it only once.
    std::set<std::string> expected = {"bench"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ParseReply(platform.Save(row.name)), row.saved ? kOk : refused);
        if (row.saved) expected.insert(row.name);
    }
    EXPECT_EQ(Listed(), expected);
    EXPECT_EQ(ReadFile(PLATFORM_DESTINATION + "..staging/road.a1B2c3"), "[{\"interface\":\"can0\"")
        << "only the start-up clean-up removes it";
}
