// The real daemon program: saved platforms, download archives, power
// commands, and its free-space guard on a volume that runs short.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "appliance.h"
#include "run-program.h"
#include "tcp-peer.h"

using kelvora::test::Appliance;
using kelvora::test::kTrace;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using kelvora::test::RunProgram;
using kelvora::test::TcpPeer;
using kelvora::test::WaitUntil;
using kelvora::test::WriteFile;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

namespace {

// An empty platform list may come back as null or as []; both count as empty.
bool IsEmptyList(const json& list) { return list.is_null() || list == json::array(); }

// The saved descriptions, whether stored as objects or as JSON texts.
std::vector<json> Descriptions(const std::string& text) {
    std::vector<json> descriptions;
    // A string element holds a description as JSON text and is parsed a second time, so callers
    // index both forms alike.
    for (const auto& element : json::parse(text))
        descriptions.push_back(element.is_string() ? json::parse(element.get<std::string>()) : element);
    return descriptions;
}

std::set<std::string> Lines(const std::string& text) {
    // Only non-empty lines, deduplicated and sorted, so an archive listing compares with a set of
    // member names whatever its order or final newline.
    std::set<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// Sends lines that say where they stand to `peer`, 64 KiB every 5 ms,
// until stopped: a member that is no prefix of the log shows.
class SteadyFeed {
public:
    // The thread is declared after done and failed, so both exist before Run starts on it.
    explicit SteadyFeed(TcpPeer& peer) : thread([this, &peer] { Run(peer); }) {}
    ~SteadyFeed() { Stop(); }
    SteadyFeed(const SteadyFeed&) = delete;
    SteadyFeed& operator=(const SteadyFeed&) = delete;
    // False when the capture stopped taking what was sent.
    bool Stop() {
        // Stop may run twice, once from a test and again from the destructor; joinable() keeps the
        // second call from joining again.
        done = true;
        if (thread.joinable()) thread.join();
        return !failed;
    }

private:
    void Run(TcpPeer& peer) {
        char line[32];
        for (size_t at = 0; !done;) {
            std::string chunk;
            while (chunk.size() < 64 * 1024) {
                // Each line is its own start offset, zero-padded to 15 digits plus a newline, 16
                // bytes; at = 0 gives 000000000000000, then 000000000000016. A chunk thus ends at
                // exactly 4096 lines, 65536 bytes, and any misplaced byte shows in a comparison.
                std::snprintf(line, sizeof line, "%015zu\n", at + chunk.size());
                chunk += line;
            }
            try {
                peer.Send(chunk);
            } catch (const std::exception&) {
                // Send throwing means the capture no longer takes data; Stop then reports false.
                failed = true;
                return;
            }
            // Offsets carry over between chunks, so the numbering runs on through the whole
            // stream.
            at += chunk.size();
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread thread;
};

}  // namespace

TEST(DaemonPlatformTest, SavesListsGetsLoadsAndRemovesPlatforms) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    EXPECT_TRUE(IsEmptyList(appliance.Get("/platform/list")));
    EXPECT_EQ(appliance.Get("/can/can0/set_name/front"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/disable"), ReplyOf("0", "OK"));
    // The save records the renamed CAN link and the disabled serial line, which the load further
    // down must bring back.
    EXPECT_EQ(appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/list"), json({"bench"}));

    const std::string saved = appliance.Request("/platform/get/bench").body;
    // get returns the stored file byte for byte.
    EXPECT_EQ(saved, ReadFile("/var/kelvora/platform/bench"));
    const auto descriptions = Descriptions(saved);
    std::vector<std::string> interfaces;
    for (const auto& description : descriptions) interfaces.push_back(description["interface"]);
    // One description per interface, in this order, enabled or not: 14 entries, so index 0 is can0
    // and index 12 is ttyUSB0.
    EXPECT_EQ(interfaces, (std::vector<std::string>{"can0", "dev0", "dev1", "dev2", "dev3", "dev4", "dev5", "dev6",
                                                    "dev7", "dev8", "dev9", "e1a0", "ttyUSB0", "ttyUSB1"}));
    ASSERT_EQ(descriptions.size(), 14u);
    EXPECT_EQ(descriptions[0]["device_name"], "front");
    EXPECT_EQ(descriptions[0]["speed"], "2000000");
    EXPECT_EQ(descriptions[12]["enabled"], false);

    // Both changed after the save, so the load can be seen to undo them.
    EXPECT_EQ(appliance.Get("/can/can0/set_name/rear"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/enable"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/load/bench"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "front");
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/info")["enabled"], false);
    // A load also writes the loaded name into the settings file.
    EXPECT_EQ(json::parse(ReadFile("/var/kelvora/settings"))["platform"], "bench");

    EXPECT_EQ(appliance.Get("/platform/remove/bench"), ReplyOf("0", "OK"));
    EXPECT_TRUE(IsEmptyList(appliance.Get("/platform/list")));
    // After removal, get and load give the same missing-platform reply.
    EXPECT_EQ(appliance.Get("/platform/get/bench"), ReplyOf("1", "Platform does not exist!"));
    EXPECT_EQ(appliance.Get("/platform/load/bench"), ReplyOf("1", "Platform does not exist!"));
}

TEST(DaemonPlatformTest, PacksTheLogsIntoZipAndTarArchives) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    // Two recordings: CAN frames and serial text.
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/start"), ReplyOf("0", "OK"));
    // Gives the serial capture data; the CAN log is only awaited until it shows a received frame.
    appliance.machine.serial().Write("serial text for the archive\n");
    // Both logs must hold data before stopping, so each archive has non-empty members to compare.
    ASSERT_TRUE(WaitUntil(
        [] {
            const auto serial = Appliance::TraceFiles("serial_ttyUSB0_");
            const auto can = Appliance::TraceFiles("can_can01_");
            return serial.size() == 1 && !ReadFile(serial[0]).empty() && can.size() == 1 &&
                   ReadFile(can[0]).find(" Rx ") != std::string::npos;
        },
        seconds(5)));
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/stop")["return"], "0");
    std::set<std::string> members;
    // Taken before any archive exists; each listing must equal this set, so an archive written
    // earlier into the trace directory must not be packed into a later one.
    for (const auto& file : Appliance::TraceFiles("")) members.insert(file.substr(1));  // stored without the "/"

    const struct {
        const char* path;
        const char* extension;
        std::vector<std::string> list, extract;  // the member name follows each
    } archives[] = {
        {"/platform/prepare_download", "zip", {"unzip", "-Z1"}, {"unzip", "-p"}},
        {"/platform/prepare_download/tar.gz", "tar.gz", {"tar", "-tzf"}, {"tar", "-xOzf"}},
    };
    for (const auto& row : archives) {
        SCOPED_TRACE(row.extension);
        const json reply = appliance.Get(row.path);
        EXPECT_EQ(reply["return"], "0");
        EXPECT_EQ(reply["status"], "OK");
        const std::string filename = reply["filename"];
        // The name is /trace/ with groups of four, four and six digits and the extension; the dot
        // in tar.gz is escaped so it matches only a dot.
        ASSERT_TRUE(std::regex_match(filename, std::regex(R"(/trace/[0-9]{4}_[0-9]{4}_[0-9]{6}\.)" +
                                                          std::regex_replace(row.extension, std::regex("\\."), "\\."))))
            << filename;
        // The reply path is relative to /var/kelvora.
        const std::string archive = "/var/kelvora" + filename;

        auto list = row.list;
        list.push_back(archive);
        // List the archive, then extract each member to standard output and compare it with the
        // file on disk.
        const auto listed = RunProgram(list);
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(Lines(listed.output), members);
        for (const auto& member : members) {
            auto extract = row.extract;
            extract.push_back(archive);
            extract.push_back(member);
            EXPECT_EQ(RunProgram(extract).output, ReadFile("/" + member)) << member;
        }
        // Archive names have a resolution of one second.
        std::this_thread::sleep_for(milliseconds(1100));
    }
    EXPECT_EQ(appliance.Get("/platform/prepare_download/rar"), ReplyOf("-1", "ERROR - Wrong extension!"));
}

// A peer fills a TCP log at about 12 MB/s while each kind of archive is
// built: the download of what is being recorded succeeds, and its member
// holds the log as far as the archiver read it, byte for byte.
TEST(DaemonPlatformTest, PacksALogThatIsBeingRecorded) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    TcpPeer peer;
    EXPECT_EQ(appliance.Get("/http/dev0/start?ip_address=127.0.0.1&port=" + std::to_string(peer.port())),
              ReplyOf("0", "OK"));
    // The daemon connects out to this peer; Accept waits for that connection before any data is
    // fed.
    ASSERT_TRUE(peer.Accept(seconds(5)));
    // With `true` it waits until the log file exists, so the size check below can read it.
    const std::string name = appliance.LogName("/http/dev0", true);
    ASSERT_NE(name, "");

    SteadyFeed feed(peer);
    // More than 4 MiB is on disk before archiving starts, so the archiver reads a large file that
    // keeps growing while it packs.
    ASSERT_TRUE(WaitUntil([&] { return fs::file_size(kTrace + name) > 4 * 1024 * 1024; }, seconds(10)));

    const struct {
        const char* path;
        std::vector<std::string> list, extract;  // the member name follows each
    } archives[] = {
        {"/platform/prepare_download", {"unzip", "-Z1"}, {"unzip", "-p"}},
        {"/platform/prepare_download/tar.gz", {"tar", "-tzf"}, {"tar", "-xOzf"}},
    };
    for (const auto& row : archives) {
        SCOPED_TRACE(row.path);
        const json reply = appliance.Get(row.path);
        EXPECT_EQ(reply["return"], "0") << reply;
        EXPECT_EQ(reply["status"], "OK") << reply;
        // value() yields "/?" when the reply has no filename, giving a path that fails the
        // regular-file check with the reply shown.
        const std::string archive = "/var/kelvora" + reply.value("filename", "/?");
        ASSERT_TRUE(fs::is_regular_file(archive)) << reply;

        auto list = row.list;
        list.push_back(archive);
        // The live log is the only member expected.
        EXPECT_EQ(Lines(RunProgram(list).output), std::set<std::string>{(kTrace + name).substr(1)});
        auto extract = row.extract;
        extract.push_back(archive);
        extract.push_back((kTrace + name).substr(1));
        const std::string member = RunProgram(extract).output;
        const std::string log = ReadFile(kTrace + name);
        // The member is a snapshot: longer than what existed before archiving, no longer than the
        // log now, and equal to the log's start.
        EXPECT_GT(member.size(), 4u * 1024 * 1024);
        EXPECT_LE(member.size(), log.size());
        EXPECT_TRUE(log.compare(0, member.size(), member) == 0) << "a prefix of the log";
        std::this_thread::sleep_for(milliseconds(1100));  // a name of its own
    }
    // Stopped only after both archives, so a failure means the capture stalled while they were
    // built.
    EXPECT_TRUE(feed.Stop()) << "the capture took every byte";
    EXPECT_EQ(appliance.Get("/http/dev0/status")["status"], "ACTIVE") << "recorded throughout";
    EXPECT_EQ(appliance.Get("/http/dev0/stop")["return"], "0");
    // Archiving must leave nothing in the trace directory's staging folder.
    EXPECT_EQ(kelvora::test::Listing("/var/kelvora/trace/..staging"), std::vector<std::string>{}) << "nothing left";
}

TEST(DaemonPlatformTest, PowerCommandsReachTheirPrograms) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    const struct {
        const char* path;
        const char* program;
    } commands[] = {{"/shutdown", "poweroff"}, {"/reboot", "reboot"}};
    for (const auto& row : commands) {
        SCOPED_TRACE(row.path);
        // The test expects each program to leave <program>.args in the stub directory: absent
        // before the request, present and empty after it.
        const std::string calls = appliance.stubs.dir() + "/" + row.program + ".args";
        EXPECT_FALSE(fs::exists(calls));
        EXPECT_EQ(appliance.Get(row.path), ReplyOf("0", "OK"));
        EXPECT_TRUE(fs::exists(calls));
        EXPECT_EQ(ReadFile(calls), "");  // run without arguments
    }
    // The daemon keeps serving after both commands.
    EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}}));
}

TEST(DaemonPlatformTest, GuardRemovesTheOldestRecordingWhileTheVolumeIsShort) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    const std::string day = kTrace + "20240101/";
    // Three one-page recordings with ages of three, two and one hours, written before the daemon
    // starts; can_a is the oldest.
    fs::create_directories(day);
    const std::string page(4096, 'x');
    for (const char* name : {"can_a.asc", "can_b.asc", "can_c.asc"}) WriteFile(day + name, page);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(day + "can_a.asc", now - std::chrono::hours(3));
    fs::last_write_time(day + "can_b.asc", now - std::chrono::hours(2));
    fs::last_write_time(day + "can_c.asc", now - std::chrono::hours(1));
    ASSERT_TRUE(appliance.Start());
    // While the volume has room, start-up removes nothing.
    EXPECT_TRUE(fs::exists(day + "can_a.asc"));

    // One page short of the floor: removing the oldest file is enough.
    constexpr uintmax_t kFloor = 10737418240ULL;
    struct statvfs volume {};
    ASSERT_EQ(statvfs("/var/kelvora", &volume), 0);
    // Bytes in use: the blocks not available to unprivileged users, times the fragment size.
    const uintmax_t used = (volume.f_blocks - volume.f_bavail) * volume.f_frsize;
    // The new size leaves one page less than kFloor free: size - used = kFloor - 4096. E.g. used =
    // 1000000 gives size kFloor + 995904 and available kFloor - 4096; removing can_a frees that
    // page again.
    const std::string size = "size=" + std::to_string(kFloor + used - page.size());
    // Remounting the tmpfs with a smaller size makes the volume short without writing any data;
    // the mount belongs to the test's private namespace.
    ASSERT_EQ(mount("tmpfs", "/var/kelvora", "tmpfs", MS_REMOUNT, size.c_str()), 0);
    EXPECT_LT(fs::space(kTrace).available, kFloor);

    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(day + "can_a.asc"); }, seconds(15)));
    // A further second lets the guard run again; once free space is back at the floor it must
    // remove nothing more.
    std::this_thread::sleep_for(milliseconds(1000));
    // Exactly kFloor: one page freed, no more.
    EXPECT_EQ(fs::space(kTrace).available, kFloor);
    EXPECT_TRUE(fs::exists(day + "can_b.asc"));
    EXPECT_TRUE(fs::exists(day + "can_c.asc"));
}

TEST(DaemonPlatformTest, DamagedPlatformFilesAreRefusedAndChangeNothing) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    ASSERT_EQ(appliance.Get("/can/can0/set_name/front"), ReplyOf("0", "OK"));
    // The settings hold a second key, to show that a refused load rewrites neither key.
    const std::string settings = R"({"platform":"before","trigger-interface":"e1a0"})";
    WriteFile("/var/kelvora/settings", settings);
    fs::create_directories("/var/kelvora/platform");
    // The info replies of four devices, compared after each refused load.
    const auto Devices = [&] {
        json all;
        for (const char* path : {"/can/can0/info", "/serial/ttyUSB0/info", "/http/dev7/info", "/ethernet/e1a0/info"})
            all[path] = appliance.Get(path);
        return all;
    };
    const json before = Devices();
    // A valid description, used below both as a top-level object, which is refused, and as the one
    // member of the good array.
    const json rear = {{"enabled", false},   {"interface", "can0"}, {"device_name", "rear"},
                       {"extension", "asc"}, {"type", "can"},       {"speed", "2000000"}};

    const struct {
        const char* what;
        std::string content, why;
    } rows[] = {
        {"no JSON", "can0 rear\n", "the file is not JSON"},
        {"empty", "", "the file is empty"},
        {"an object", rear.dump(), "the file holds no array of descriptions"},
        {"nested past the limit", std::string(100000, '[') + std::string(100000, ']'),
         "the file nests deeper than 32 levels"},
        {"a label that is not UTF-8",
         "[{\"interface\":\"can0\",\"device_name\":\"lab\xff"
         "el\"}]",
         "the file is not JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile("/var/kelvora/platform/damaged", row.content);
        // Each damaged file is refused with a reason naming what is wrong with it.
        EXPECT_EQ(appliance.Get("/platform/load/damaged"), ReplyOf("1", "Platform cannot be read: " + row.why));
        EXPECT_EQ(Devices(), before);
        EXPECT_EQ(ReadFile("/var/kelvora/settings"), settings);
        // get returns the raw file even when it cannot be parsed.
        EXPECT_EQ(appliance.Request("/platform/get/damaged").body, row.content) << "as it was written";
        EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}})) << "the daemon still answers";
    }

    // A valid array beside them still loads.
    WriteFile("/var/kelvora/platform/good", json::array({rear}).dump());
    // The loaded description replaces can0's info whole, and the settings change only the platform
    // and keep trigger-interface.
    EXPECT_EQ(appliance.Get("/platform/load/good"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/info"), rear);
    EXPECT_EQ(json::parse(ReadFile("/var/kelvora/settings")),
              json({{"platform", "good"}, {"trigger-interface", "e1a0"}}));
}

TEST(DaemonPlatformTest, LoadOfUnchangedSettingsLeavesRecordingLinksAlone) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // The real stty, with every run written down; ip is a recording stub.
    const std::string stty = fs::exists("/usr/bin/stty") ? "/usr/bin/stty" : "/bin/stty";
    // The wrapper logs each call to stty.args and then runs the real stty, so the serial line is
    // really set up.
    appliance.stubs.Add("stty",
                        "printf '%s\\n' \"$*\" >> '" + appliance.stubs.dir() + "/stty.args'\nexec " + stty + " \"$@\"");
    // Returns the runs recorded for `program` and deletes the record, so each check sees only the
    // calls since the one before.
    const auto Ran = [&](const std::string& program) {
        const std::string runs = appliance.stubs.Args(program);
        fs::remove(appliance.stubs.dir() + "/" + program + ".args");
        return runs;
    };
    ASSERT_TRUE(appliance.Start());
    ASSERT_EQ(appliance.Get("/can/can0/start?speed=1000000"), ReplyOf("0", "OK"));
    ASSERT_EQ(appliance.Get("/serial/ttyUSB0/start"), ReplyOf("0", "OK"));
    ASSERT_EQ(appliance.Get("/serial/ttyUSB0/set_speed/57600"), ReplyOf("0", "OK"));
    // Setup must have run both programs; reading them here also clears their records before the
    // load.
    ASSERT_NE(Ran("ip"), "");
    ASSERT_NE(Ran("stty"), "");
    // Saved with the settings in force, so loading it changes nothing.
    ASSERT_EQ(appliance.Get("/platform/save/same"), ReplyOf("0", "OK"));

    EXPECT_EQ(appliance.Get("/platform/load/same"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/set_speed/1000000"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/set_speed/57600"), ReplyOf("0", "OK"));
    // A load and set_speed that match what is in force make no ip or stty call.
    EXPECT_EQ(Ran("ip"), "") << "the CAN link stays up";
    EXPECT_EQ(Ran("stty"), "") << "the serial line is left as it records";
    EXPECT_EQ(appliance.Get("/can/can0/status")["status"], "ACTIVE");
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/status")["status"], "ACTIVE");
    appliance.machine.serial().Write("after the load\n");
    // The serial capture still records after the load, into the same single file.
    EXPECT_TRUE(WaitUntil(
        [] {
            const auto files = Appliance::TraceFiles("serial_ttyUSB0_");
            return files.size() == 1 && ReadFile(files[0]) == "after the load\n";
        },
        seconds(5)));

    // A changed speed is still put on the link.
    EXPECT_EQ(appliance.Get("/can/can0/set_speed/500000"), ReplyOf("0", "OK"));
    // A different rate does call ip.
    EXPECT_NE(Ran("ip"), "");
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
    EXPECT_EQ(appliance.Get("/serial/ttyUSB0/stop")["return"], "0");
}

// New names must be UTF-8. A platform file saved earlier under a name that
// is not, or put there by hand, is still read, loaded and removed by it.
TEST(DaemonPlatformTest, NewNamesWithAByteThatIsNotUtf8AreRefused) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    const json invalid_device = ReplyOf("1", "Invalid device name!");
    // %FF decodes to one byte that is not valid UTF-8; each naming route refuses it and keeps the
    // old name.
    EXPECT_EQ(appliance.Get("/can/can0/set_name?value=lab%FFel"), invalid_device);
    EXPECT_EQ(appliance.Get("/trigger/ttyUSB1/set_name?trigger_value=lab%FFel"), invalid_device);
    EXPECT_EQ(appliance.Get("/platform/save?platform_command_detail=lab%FFel"), ReplyOf("1", "Invalid platform name!"));
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "can01");
    EXPECT_EQ(appliance.Get("/trigger/ttyUSB1/info")["device_name"], "ttyUSB1");
    EXPECT_TRUE(IsEmptyList(appliance.Get("/platform/list")));

    // Created directly, so the daemon's name check never sees it.
    const std::string by_hand =
        "/var/kelvora/platform/lab\xff"
        "el";
    const std::string text = R"([{"enabled":true,"interface":"can0","device_name":"by hand"}])";
    kelvora::test::WriteFile(by_hand, text);
    EXPECT_EQ(appliance.Get("/platform/list"), json({"lab\xef\xbf\xbd"
                                                     "el"}));
    // The raw byte in the query reaches the stored file, so get, load and remove work on it.
    EXPECT_EQ(appliance.Request("/platform/get?platform_command_detail=lab%FFel").body, text);
    EXPECT_EQ(appliance.Get("/platform/load?platform_command_detail=lab%FFel"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "by hand");
    EXPECT_EQ(appliance.Get("/platform/remove?platform_command_detail=lab%FFel"), ReplyOf("0", "OK"));
    EXPECT_FALSE(fs::exists(by_hand));
    EXPECT_TRUE(IsEmptyList(appliance.Get("/platform/list")));

    // The same name in UTF-8 (lab\u00ffel) names the capture file as it shows.
    EXPECT_EQ(appliance.Get("/can/can0/set_name?value=lab%C3%BFel"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    const std::string name = appliance.LogName("/can/can0");
    ASSERT_NE(name, "");
    EXPECT_TRUE(fs::exists(kTrace + name)) << name;
    // stop reports the same log name as status did.
    EXPECT_EQ(appliance.Get("/can/can0/stop")["log_filename"], name);
}

// Platforms that earlier daemons saved under names of any form, and a
// user's own file beside the settings, are stored files: the daemon never
// removes them. Only the temporary file of a write that a crash cut short,
// in the daemon's staging folder, goes at start-up, and it is never listed.
TEST(DaemonPlatformTest, SavedPlatformsAndAUsersFilesOutliveARestart) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    ASSERT_EQ(appliance.Get("/can/can0/set_name/front"), ReplyOf("0", "OK"));
    ASSERT_EQ(appliance.Get("/platform/save/bench"), ReplyOf("0", "OK"));
    const std::string saved = ReadFile("/var/kelvora/platform/bench");
    // Exit status 0: the daemon ends on SIGTERM without error.
    ASSERT_EQ(appliance.daemon().Terminate(), 0);

    // As an earlier daemon saved them, and as a user keeps a copy.
    const std::string user_file = "{\"platform\":\"bench\"}\n";
    WriteFile("/var/kelvora/platform/.road.backup", saved);
    // Dot-names sit directly in the platform folder beside the daemon's own save and must survive
    // the next start.
    WriteFile("/var/kelvora/platform/.bench.a1B2c3", saved);
    WriteFile("/var/kelvora/.settings.backup", user_file);
    // As cut-short writes left them.
    fs::create_directories("/var/kelvora/platform/..staging");
    fs::create_directories("/var/kelvora/..staging");
    // Truncated JSON in both staging folders, as a write cut short would leave it.
    WriteFile("/var/kelvora/platform/..staging/road.Xy12Ab", "[{\"interface\":\"can0\"");
    WriteFile("/var/kelvora/..staging/settings.Ab12Cd", "{\"platform\":");

    // A second start, which clears both staging folders.
    ASSERT_TRUE(appliance.Start());
    EXPECT_FALSE(fs::exists("/var/kelvora/platform/..staging")) << "emptied, and gone with what it held";
    EXPECT_FALSE(fs::exists("/var/kelvora/..staging"));
    EXPECT_EQ(ReadFile("/var/kelvora/platform/.road.backup"), saved);
    EXPECT_EQ(ReadFile("/var/kelvora/platform/.bench.a1B2c3"), saved);
    EXPECT_EQ(ReadFile("/var/kelvora/.settings.backup"), user_file);
    const json listed = appliance.Get("/platform/list");
    // Compared as a set, since no list order is asserted; the dot files are listed as platforms,
    // the staging files are not.
    EXPECT_EQ(std::set<json>(listed.begin(), listed.end()), (std::set<json>{".bench.a1B2c3", ".road.backup", "bench"}))
        << listed;

    ASSERT_EQ(appliance.Get("/can/can0/set_name/rear"), ReplyOf("0", "OK"));
    // A dot-named file loads like any platform, restoring "front" over "rear".
    EXPECT_EQ(appliance.Get("/platform/load/.road.backup"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "front");
    ASSERT_EQ(appliance.Get("/can/can0/set_name/rear"), ReplyOf("0", "OK"));
    // Saving over a dot-named file replaces its content with the current devices.
    EXPECT_EQ(appliance.Get("/platform/save/.road.backup"), ReplyOf("0", "OK"));
    EXPECT_EQ(Descriptions(ReadFile("/var/kelvora/platform/.road.backup"))[0]["device_name"], "rear");

    // A save of the daemon's is kept over the next start as well.
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/platform/load/.road.backup"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "rear");
    EXPECT_EQ(ReadFile("/var/kelvora/.settings.backup"), user_file);
    // Still three platforms: the third start removed none.
    EXPECT_EQ(appliance.Get("/platform/list").size(), 3u);
}
