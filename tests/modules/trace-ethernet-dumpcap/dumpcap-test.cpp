/*
 * Tests the Dumpcap trace port against a shell stub on PATH that records its arguments, can write
 * a pcapng header into its last argument, and then sleeps until it is killed. Each fixture holds a
 * TraceRoot, a StubPath and a port on "e1x0". TearDown stops any capture still running, so no stub
 * process outlives its test. The tests compare the JSON replies of Start, StartPcapng, ChangeLog
 * and Handler, the argument vector given to dumpcap, the mode of the created file, and the file
 * name after a restart. A last test builds a fake sysfs tree and checks which interfaces
 * FillDevicesFrom turns into Dumpcap ports.
 */
#include "dumpcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "destinations.h"
#include "pcapng-stub-test.h"
#include "test-support.h"

// dumpcap replaced by stubs: argument vectors, replies and restarts.

using kelvora::test::ParseReply;
using Json = nlohmann::json;

namespace {

class DumpcapStub : public ::testing::Test {
protected:
    void TearDown() override {
        // Stop is called only on a tracing port, because an idle port answers Stop with an error
        // reply.
        if (port.IsTracing()) port.Stop();
    }

    // Records its words, then creates the file after "-w" with its header as
    // the real one does (mode 0640) unless told not to, and runs until stopped.
    void AddDumpcap(bool creates_file = true) {
        // Each argument goes on its own line of dumpcap.args, so Args returns the words
        // newline-joined. The eval reads the last argument, which is the path after "-w". Because
        // umask 027 leaves others without read access, the S_IROTH check in the start test proves
        // that the port widened the mode itself. exec keeps the pid of the started process.
        stubs.Add("dumpcap", "printf '%s\\n' \"$@\" >> '" + stubs.dir() + "/dumpcap.args'\n" +
                                 (creates_file ? std::string("eval last=\\${$#}\numask 027\nprintf '") +
                                                     kelvora::test::kPcapngHeaderPrintf + "' > \"$last\"\n"
                                               : "") +
                                 "exec sleep 30");
    }
    // The log filename is relative to the trace destination, and this joins the two into the path
    // dumpcap was given.
    std::string LogPath() const { return TRACE_DESTINATION + port.GetLogFilename(); }

    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    // Members are built in declaration order and destroyed in reverse. The port is therefore
    // destroyed before the stubs and the trace root it uses.
    Dumpcap port{"e1x0"};
};

}  // namespace

TEST_F(DumpcapStub, StartRunsDumpcapOnThePortIntoAReadableFile) {
    AddDumpcap();
    EXPECT_EQ(ParseReply(port.Start()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(port.IsTracing());
    // The name has an eight-digit folder, then the same eight digits again through the
    // backreference, then six more. For example, "12345678/ethernet_e1x0_12345678901234.pcapng"
    // matches.
    EXPECT_TRUE(std::regex_match(port.GetLogFilename(), std::regex(R"((\d{8})/ethernet_e1x0_\1\d{6}\.pcapng)")))
        << port.GetLogFilename();
    EXPECT_EQ(stubs.Args("dumpcap"), "-q\n-g\n-i\ne1x0\n-w\n" + LogPath() + "\n");
    struct stat info {};
    ASSERT_EQ(stat(LogPath().c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IROTH);

    // A second Start on a running port is refused with return "1". The unchanged args file below
    // shows that no second stub ran.
    EXPECT_EQ(ParseReply(port.Start()), (Json{{"return", "1"}, {"status", "Device is already started !"}}));
    EXPECT_EQ(stubs.Args("dumpcap"), "-q\n-g\n-i\ne1x0\n-w\n" + LogPath() + "\n") << "no second dumpcap";
}

TEST_F(DumpcapStub, DumpcapThatCannotStartIsReported) {
    const struct {
        const char* what;
        bool installed;
        int code;
        Json reply;
    } cases[] = {
        {"missing", false, 0, {{"return", "2"}, {"status", "dumpcap - No such file or directory"}}},
        {"fails at once", true, 1, {{"return", "1"}, {"status", "dumpcap - Operation not permitted"}}},
    };
    // PATH holds only the stub directory, so dumpcap cannot be found anywhere else. The missing
    // row must come first, because a stub stays installed once added. A recorder that exits with 1
    // gives return "1" and the matching errno text.
    setenv("PATH", stubs.dir().c_str(), 1);  // StubPath puts the old PATH back
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        if (row.installed) stubs.AddRecorder("dumpcap", row.code);
        EXPECT_EQ(ParseReply(port.StartPcapng()), row.reply);
        EXPECT_FALSE(port.IsTracing());
    }
}

TEST_F(DumpcapStub, FileThatNeverAppearsIsReportedWhileDumpcapRuns) {
    AddDumpcap(false);
    // The stub never writes the file, so the mode change fails. That failure is the reply, yet the
    // capture keeps running and Stop still ends it.
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "-100"}, {"status", "chmod - Unknown error -100"}}));
    EXPECT_TRUE(port.IsTracing());
    EXPECT_EQ(ParseReply(port.Stop())["status"], "OK");
    EXPECT_FALSE(port.IsTracing());
}

TEST_F(DumpcapStub, ChangeLogOnAnIdlePortStartsACapture) {
    AddDumpcap();
    // No file was closed on an idle port, so log_filename is empty while a capture starts.
    EXPECT_EQ(ParseReply(port.ChangeLog()), (Json{{"log_filename", ""}, {"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(port.IsTracing());
    EXPECT_TRUE(std::filesystem::exists(LogPath()));
}

TEST_F(DumpcapStub, ChangeLogNamesTheClosedFileAndCapturesIntoANewOne) {
    AddDumpcap();
    ASSERT_EQ(ParseReply(port.Start())["status"], "OK");
    const std::string first = port.GetLogFilename();
    // The change_logfile command reaches the same path as ChangeLog. Its reply names the file that
    // was just closed.
    const auto reply = ParseReply(port.Handler({{"device_command", "change_logfile"}}));
    EXPECT_EQ(reply, (Json{{"log_filename", first}, {"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(port.IsTracing());
    EXPECT_NE(port.GetLogFilename(), first) << "a restart within the second must not overwrite the file";
    // The args file holds both runs in order: the first into the closed file, the second into the
    // new one.
    EXPECT_EQ(stubs.Args("dumpcap"),
              "-q\n-g\n-i\ne1x0\n-w\n" + TRACE_DESTINATION + first + "\n-q\n-g\n-i\ne1x0\n-w\n" + LogPath() + "\n");
}

TEST_F(DumpcapStub, ChangeLogAfterALoadedForeignFormatKeepsRecording) {
    AddDumpcap();
    ASSERT_EQ(ParseReply(port.Start())["status"], "OK");
    const std::string first = port.GetLogFilename();
    // A loaded description can give the port a format it cannot start; the
    // running capture goes on all the same, in a new file.
    port.Deserialize(R"({"enabled":true,"device_name":"e1x0","extension":"asc"})");
    // The loaded extension "asc" does not stop the rotation. The running capture restarts into a
    // new file.
    EXPECT_EQ(ParseReply(port.ChangeLog()), (Json{{"log_filename", first}, {"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(port.IsTracing());
    EXPECT_NE(port.GetLogFilename(), first);
}

// Entries are kept only when the name starts with "e1" and the type file reads 1, the Ethernet
// hardware type. So "eth0", "e" and "x1e0" fail on the name, while "e1c0" (type 280) and "lo" fail
// on the type.
TEST(DumpcapDiscovery, OffersEthernetPortsNamedE1Only) {
    kelvora::test::TempDir sysfs;
    const std::string net = sysfs.path() + "/class/net/";
    const struct {
        const char* name;
        const char* type;
    } entries[] = {{"e1a0", "1\n"}, {"e1b7", "1\n"},   {"eth0", "1\n"}, {"e", "1\n"},
                   {"x1e0", "1\n"}, {"e1c0", "280\n"}, {"lo", "772\n"}};
    for (const auto& entry : entries) {
        std::filesystem::create_directories(net + entry.name);
        kelvora::test::WriteFile(net + entry.name + "/type", entry.type);
    }
    std::map<std::string, TraceInterface*> devices;
    // The root is passed with a trailing slash, and the interfaces are read below it from
    // class/net/<name>/type.
    Dumpcap::FillDevicesFrom(devices, sysfs.path() + "/");

    std::map<std::string, std::string> found;
    for (auto& [key, device] : devices) {
        // The map hands its raw pointers to the caller. Each one is wrapped before the assertion,
        // so that object is freed even if the assertion ends the test.
        std::unique_ptr<TraceInterface> owned(device);
        ASSERT_NE(dynamic_cast<Dumpcap*>(device), nullptr);
        found[key] = device->GetInterfaceName() + "/" + device->GetDeviceName() + "/" + device->GetType();
    }
    EXPECT_EQ(found,
              (std::map<std::string, std::string>{{"e1a0", "e1a0/e1a0/ethernet"}, {"e1b7", "e1b7/e1b7/ethernet"}}));
}
