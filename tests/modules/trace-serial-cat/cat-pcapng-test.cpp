#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "cat.h"
#include "destinations.h"
#include "owned-devices.h"
#include "pcapng-reader.h"
#include "pcapng-stub-test.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using Json = nlohmann::json;

namespace {

const char kErrorLine[] = "error|StartPcapng|trace-serial-cat.cpp|[{}]StartPcapng ... done with error";

// Stub dumpcap and serial2udp.
class CatPcapngTest : public kelvora::test::PcapngStubTest {
protected:
    void AddRelay(int exit_code = -1) { AddRecordingStub("serial2udp", exit_code); }
    Cat& NewPort(const std::string& name) {
        Cat& port = devices.Make<Cat>(name);
        port.SetExtension("pcapng");
        return port;
    }
};

}  // namespace

TEST_F(CatPcapngTest, CommandLinesCarryThePortOfTheName) {
    const struct {
        std::string name, port;
    } cases[] = {
        {"ttyUSB0", "3330"},
        {"ttyS10", "33310"},
        {"console", "333"},
        {"ttyS123", "333123"},  // above 65535, passed on as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddDumpcap(true);
        AddRelay();
        Cat& port = NewPort(c.name);
        EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
        EXPECT_TRUE(port.IsTracing());

        const std::string logpath = TRACE_DESTINATION + port.GetLogFilename();
        EXPECT_TRUE(
            std::regex_match(port.GetLogFilename(), std::regex(R"((\d{8})/serial_)" + c.name + R"(_\1\d{6}\.pcapng)")))
            << port.GetLogFilename();
        EXPECT_EQ("-q\n-g\n-i\nlo\n-f\nsrc host 127.0.0.1 and port " + c.port + "\n-w\n" + logpath + "\n",
                  Args("dumpcap"));
        EXPECT_EQ("/dev/" + c.name + "\n" + c.port + "\n", Args("serial2udp"));
        struct stat info {};
        ASSERT_EQ(0, stat(logpath.c_str(), &info));
        EXPECT_TRUE(info.st_mode & S_IROTH) << "the capture file is made readable for others";

        const int dumpcap = Pid("dumpcap"), relay = Pid("serial2udp");
        EXPECT_EQ(ParseReply(port.Stop())["return"], "0");
        EXPECT_FALSE(Running(dumpcap));
        EXPECT_FALSE(Running(relay));
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CatPcapngTest, UnreadableCaptureFileIsOnlyLogged) {
    AddDumpcap(false);  // the file never appears
    AddRelay();
    Cat& port = NewPort("ttyUSB0");
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_NE("", Args("serial2udp")) << "the relay starts all the same";
    port.Stop();
}

TEST_F(CatPcapngTest, RelayThatCannotStartLeavesDumpcapTracing) {
    AddDumpcap(true);
    AddRelay(3);
    Cat& port = NewPort("ttyUSB0");
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "3"}, {"status", "serial2udp - No such process"}}));
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_TRUE(port.IsTracing());
    EXPECT_EQ("ACTIVE", ParseReply(port.GetStatus())["status"]);

    const int dumpcap = Pid("dumpcap");
    ASSERT_TRUE(Running(dumpcap));
    EXPECT_EQ(ParseReply(port.Stop())["return"], "0");
    EXPECT_FALSE(Running(dumpcap)) << "stop ends dumpcap";
    EXPECT_FALSE(port.IsTracing());
}

TEST_F(CatPcapngTest, DumpcapThatCannotStartStartsNoRelay) {
    AddDumpcap(false, 2);
    AddRelay();
    Cat& port = NewPort("ttyUSB0");
    EXPECT_EQ(ParseReply(port.StartPcapng()),
              (Json{{"return", "2"}, {"status", "dumpcap - No such file or directory"}}));
    EXPECT_FALSE(port.IsTracing());
    EXPECT_EQ("", Args("serial2udp"));
    EXPECT_NE("", port.GetLogFilename()) << "the new name is already made";
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CatPcapngTest, MissingTraceRootIsCreatedFirst) {
    std::filesystem::remove(TRACE_DESTINATION);  // empty, made by TraceRoot
    AddDumpcap(true);
    AddRelay();
    Cat& port = NewPort("ttyUSB0");
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(std::filesystem::exists(TRACE_DESTINATION + port.GetLogFilename()));
    port.Stop();
}

TEST(CatPcapngCaptureTest, RelayedBytesReachTheLoopbackCapture) {
    if (!kelvora::test::InPrivateNamespace()) {
        if (const std::string missing = kelvora::test::NamespaceSupportMissing({"dumpcap"}); !missing.empty())
            GTEST_SKIP() << missing;
        ASSERT_EQ(0, kelvora::test::RerunInNamespace()) << "the run inside the namespace failed, see above";
        return;
    }
    // Our own loopback, and files in a tmpfs that vanishes with the namespace.
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "size=64m");
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    stubs.Add("serial2udp", std::string("exec '") + SERIAL2UDP_PATH + "' \"$@\"");
    kelvora::test::Pty pty;
    const std::string name = pty.slave_path().substr(std::string("/dev/").size());
    kelvora::test::OwnedDevices<TraceInterface> devices;
    Cat& port = devices.Make<Cat>(name);
    port.SetName("port");
    port.SetExtension("pcapng");
    std::string udp_port = "333";
    for (const char c : name)
        if (isdigit(static_cast<unsigned char>(c))) udp_port += c;

    ASSERT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    std::this_thread::sleep_for(300ms);  // the relay opens the port
    std::string sent;
    for (int round = 0; round < 4; ++round) {
        std::string chunk;
        for (int c = 0; c < 256; ++c) chunk += static_cast<char>((c + round) & 0xff);
        pty.Write(chunk);
        sent += chunk;
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(ParseReply(port.Stop())["return"], "0");

    const std::string logpath = TRACE_DESTINATION + port.GetLogFilename();
    struct stat info {};
    ASSERT_EQ(0, stat(logpath.c_str(), &info));
    EXPECT_TRUE(info.st_mode & S_IROTH);
    std::string received;
    for (const auto& packet : kelvora::test::ReadPcapngPackets(logpath)) {
        EXPECT_EQ(17, packet.protocol);
        EXPECT_EQ("127.0.0.1", packet.source);
        EXPECT_EQ("127.0.0.1", packet.destination);
        EXPECT_EQ(udp_port, std::to_string(packet.destination_port));
        received += packet.payload;
    }
    EXPECT_TRUE(received == sent) << "captured " << received.size() << " of " << sent.size() << " bytes";
}
