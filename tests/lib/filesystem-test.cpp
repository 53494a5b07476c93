/*
 * These tests cover Filesystem helpers. ListFiles filters a folder's entries by name prefix.
 * GetDeviceListIn picks devices in a class folder whose "type" file matches a value, and
 * GetIPAddress answers an interface's first IPv4 address. ChangeRights waits up to about a second
 * for a file and then runs chmod o+r, answering chmod's exit code, or -100 when the file never
 * appears. The tests build fake trees in TempDirs, run IP checks in a private network namespace,
 * and use StubPath to record chmod calls.
 */
#include "filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "test-support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvora::test::TempDir;
using kelvora::test::WriteFile;

TEST(FilesystemListFiles, FiltersByPrefix) {
    TempDir dir;
    for (const char* name : {"ttyUSB0", "ttyUSB12", "tty", "xttyUSB", "platformA"})
        WriteFile(dir.path() + "/" + name, "");
    // A folder whose name matches the prefix is listed like a file.
    fs::create_directory(dir.path() + "/ttyUSBdir");
    struct Case {
        std::string prefix;
        std::set<std::string> expected;
    } cases[] = {
        {"", {"ttyUSB0", "ttyUSB12", "tty", "xttyUSB", "platformA", "ttyUSBdir"}},
        {"ttyUSB", {"ttyUSB0", "ttyUSB12", "ttyUSBdir"}},
        {"ttyUSB0", {"ttyUSB0"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        const auto names = Filesystem::ListFiles(dir.path(), c.prefix);
        EXPECT_EQ(c.expected, std::set<std::string>(names.begin(), names.end()));
        EXPECT_EQ(c.expected.size(), names.size());
    }
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(Filesystem::ListFiles(dir.path() + "/missing", "").empty());
    // A path that is a file throws.
    EXPECT_THROW(Filesystem::ListFiles(dir.path() + "/tty", ""), fs::filesystem_error);
}

TEST(FilesystemGetDeviceList, MatchesLinkTypeOnly) {
    TempDir sys;
    const std::string net = sys.path() + "/class/net/";
    fs::create_directories(net);
    const struct {
        const char* name;
        const char* type;
    } devices[] = {{"can0", "280\n"}, {"can1", "280"}, {"e1a0", "1\n"}, {"vcan", "2800\n"}, {"notype", nullptr}};
    for (const auto& d : devices) {
        fs::create_directory(net + d.name);
        if (d.type) WriteFile(net + d.name + "/type", d.type);
    }
    // A plain file, not a device folder, is skipped even though it holds the matching type.
    WriteFile(net + "plainfile", "280\n");
    fs::create_directory_symlink(net + "can0", net + "link0");  // links count as what they point to

    const auto can = Filesystem::GetDeviceListIn(sys.path() + "/", "net", "280");
    EXPECT_EQ((std::set<std::string>{"can0", "can1", "link0"}), std::set<std::string>(can.begin(), can.end()));
    const auto ethernet = Filesystem::GetDeviceListIn(sys.path() + "/", "net", "1");
    EXPECT_EQ(std::list<std::string>{"e1a0"}, ethernet);
    // A missing class folder throws, unlike ListFiles on a missing folder.
    EXPECT_THROW(Filesystem::GetDeviceListIn(sys.path() + "/", "missing", "1"), fs::filesystem_error);
}

TEST(FilesystemGetIPAddress, AnswersFirstIPv4OrNotDetected) {
    EXPECT_EQ("127.0.0.1", Filesystem::GetIPAddress("lo"));
    EXPECT_EQ("IP NOT DETECTED", Filesystem::GetIPAddress("kelvora-none0"));
    EXPECT_EQ("IP NOT DETECTED", Filesystem::GetIPAddress(""));
}

TEST(FilesystemGetIPAddress, SkipsOtherFamiliesAndTakesTheFirstIPv4) {
    // The loopback of a private network namespace, so the host's stay untouched.
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    // Once its IPv4 address is removed, loopback holds only ::1, so the answer is "IP NOT
    // DETECTED".
    ASSERT_EQ(0, std::system("ip addr del 127.0.0.1/8 dev lo"));
    EXPECT_EQ("IP NOT DETECTED", Filesystem::GetIPAddress("lo")) << "only ::1 is left";
    // With two IPv4 addresses, the first one added is answered.
    ASSERT_EQ(0, std::system("ip addr add 10.1.1.1/24 dev lo && ip addr add 10.2.2.2/24 dev lo"));
    EXPECT_EQ("10.1.1.1", Filesystem::GetIPAddress("lo"));
}

TEST(FilesystemChangeRights, WaitsForTheFileAboutOneSecond) {
    TempDir dir;
    const std::string late = dir.path() + "/late.pcapng";
    const auto before = std::chrono::steady_clock::now();
    // The file appears only after 300 ms, so ChangeRights has to wait for it.
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        WriteFile(late, "x");
        chmod(late.c_str(), 0640);
    });
    EXPECT_EQ(0, Filesystem::ChangeRights(late));
    writer.join();
    // The call returns soon after the file appears, well under one second.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    struct stat info {};
    ASSERT_EQ(0, stat(late.c_str(), &info));
    EXPECT_TRUE(info.st_mode & S_IROTH);

    const auto missing_start = std::chrono::steady_clock::now();
    // A file that never appears gives -100 after about a second, between 900 ms and 3 s.
    EXPECT_EQ(-100, Filesystem::ChangeRights(dir.path() + "/never"));
    const auto waited = std::chrono::steady_clock::now() - missing_start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
}

TEST(FilesystemChangeRights, ReportsChmodExitCode) {
    kelvora::test::StubPath stubs;
    // The stub chmod records its arguments and exits with 1, which ChangeRights passes on.
    stubs.AddRecorder("chmod", 1);
    TempDir dir;
    WriteFile(dir.path() + "/f", "");
    EXPECT_EQ(1, Filesystem::ChangeRights(dir.path() + "/f"));
    // The recorder writes one argument per line: "o+r", then the path.
    EXPECT_EQ("o+r\n" + dir.path() + "/f\n", stubs.Args("chmod"));

    TempDir other;
    kelvora::test::StubPath unused;
    unused.AddRecorder("chmod", 0);
    EXPECT_EQ(-100, Filesystem::ChangeRights(other.path() + "/never"));
    // No chmod call is made for a file that never appears.
    EXPECT_EQ("", unused.Args("chmod")) << "no chmod for a file that never came";
}
