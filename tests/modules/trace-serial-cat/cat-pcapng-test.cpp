/*
 * Tests the Cat device's pcapng format, in which dumpcap captures loopback UDP and serial2udp
 * relays the port's bytes to it. The CatPcapngTest fixture, built on PcapngStubTest, replaces both
 * programs with recording stubs. Those tests check arguments, pids, exit codes, the StartPcapng
 * reply and the one error line logged when a start goes wrong. The CatPcapngCaptureTest tests
 * rerun in a private namespace with the real dumpcap and serial2udp, a tmpfs /tmp and, in one
 * test, a private /dev. They read the pcapng file back and compare the UDP payloads with what was
 * written to the pseudo-terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cat.h"
#include "destinations.h"
#include "log-capture.h"
#include "owned-devices.h"
#include "pcapng-reader.h"
#include "pcapng-stub-test.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using Json = nlohmann::json;

namespace {

// The exact log line StartPcapng writes when its start ends in error, compared literally.
const char kErrorLine[] = "error|StartPcapng|trace-serial-cat.cpp|[{}]StartPcapng ... done with error";

// Stub dumpcap and serial2udp; a pseudo-terminal is the port, "pts/N".
class CatPcapngTest : public kelvora::test::PcapngStubTest {
protected:
    // A recording relay stub; exit_code is passed on, and tests give 3 to make the relay fail.
    void AddRelay(int exit_code = -1) { AddRecordingStub("serial2udp", exit_code); }
    std::string PortName() const { return pty.slave_path().substr(std::string("/dev/").size()); }
    Cat& NewPort(const std::string& relay_port = "") {
        Cat& port = devices.Make<Cat>(PortName(), nullptr, relay_port);
        port.SetName("port");
        port.SetExtension("pcapng");
        return port;
    }

    kelvora::test::Pty pty;
};

}  // namespace

TEST_F(CatPcapngTest, CommandLinesCarryTheRelayPort) {
    const struct {
        std::string relay_port, expected;
    } cases[] = {
        {"33400", "33400"},  // chosen for the port among the appliance's
        {"", ""},            // its own: "333" and the digits of "pts/N"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("relay port \"" + c.relay_port + "\"");
        // The stubs are added again for each case, so each case's arguments and pids are its own.
        AddDumpcap(true);
        AddRelay();
        Cat& port = NewPort(c.relay_port);
        // substr(4) drops "pts/", so the derived port is "333" followed by N.
        const std::string udp = c.expected.empty() ? "333" + PortName().substr(4) : c.expected;
        EXPECT_EQ(udp, port.GetRelayPort());
        EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
        EXPECT_TRUE(port.IsTracing());

        const std::string logpath = TRACE_DESTINATION + port.GetLogFilename();
        EXPECT_TRUE(std::regex_match(port.GetLogFilename(), std::regex(R"((\d{8})/serial_port_\1\d{6}\.pcapng)")))
            << port.GetLogFilename();
        // dumpcap gets one argument per line: quiet, -g, the loopback interface, a filter for
        // loopback UDP to the relay port, and -w with the log path.
        EXPECT_EQ("-q\n-g\n-i\nlo\n-f\nudp and src host 127.0.0.1 and dst host 127.0.0.1 and dst port " + udp +
                      "\n-w\n" + logpath + "\n",
                  Args("dumpcap"));
        // The relay gets the slave node and the UDP port to send to.
        EXPECT_EQ(pty.slave_path() + "\n" + udp + "\n", Args("serial2udp"));
        struct stat info {};
        ASSERT_EQ(0, stat(logpath.c_str(), &info));
        EXPECT_TRUE(info.st_mode & S_IROTH) << "the capture file is made readable for others";

        // The pids are read before Stop, so it can be checked afterwards that both processes have
        // ended.
        const int dumpcap = Pid("dumpcap"), relay = Pid("serial2udp");
        EXPECT_EQ(ParseReply(port.Stop())["return"], "0");
        EXPECT_FALSE(Running(dumpcap));
        EXPECT_FALSE(Running(relay));
    }
    // Neither case logs an error line.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CatPcapngTest, UnreadableCaptureFileIsOnlyLogged) {
    AddDumpcap(false);  // the file never appears
    AddRelay();
    Cat& port = NewPort();
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    // The missing file is logged, yet the start still reports OK.
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_NE("", Args("serial2udp")) << "the relay starts all the same";
    port.Stop();
}

// A capture that nothing would ever feed must not report that it records.
TEST_F(CatPcapngTest, RelayThatCannotStartEndsDumpcap) {
    AddDumpcap(true);
    // The relay stub exits with 3.
    AddRelay(3);
    Cat& port = NewPort();
    // The reply carries the relay's exit code 3 and the matching errno text.
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "3"}, {"status", "serial2udp - No such process"}}));
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_FALSE(port.IsTracing());
    EXPECT_EQ("NOT_ACTIVE", ParseReply(port.GetStatus())["status"]);
    EXPECT_FALSE(Running(Pid("dumpcap"))) << "dumpcap is ended with the failed start";
}

TEST_F(CatPcapngTest, DumpcapThatCannotStartStartsNoRelay) {
    // The dumpcap stub exits with 2 and never writes its file.
    AddDumpcap(false, 2);
    AddRelay();
    Cat& port = NewPort();
    EXPECT_EQ(ParseReply(port.StartPcapng()),
              (Json{{"return", "2"}, {"status", "dumpcap - No such file or directory"}}));
    EXPECT_FALSE(port.IsTracing());
    // No relay is started once dumpcap has failed.
    EXPECT_EQ("", Args("serial2udp"));
    EXPECT_NE("", port.GetLogFilename()) << "the new name is already made";
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CatPcapngTest, MissingTraceRootIsCreatedFirst) {
    std::filesystem::remove(TRACE_DESTINATION);  // empty, made by TraceRoot
    AddDumpcap(true);
    AddRelay();
    Cat& port = NewPort();
    EXPECT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(std::filesystem::exists(TRACE_DESTINATION + port.GetLogFilename()));
    port.Stop();
}

TEST_F(CatPcapngTest, ChangeLogStartsANewCaptureAndKeepsTheRelay) {
    AddDumpcap(true);
    AddRelay();
    // A plain Cat, not held in devices, for the rotation check.
    Cat port(PortName());
    port.SetName("port");  // "pts/N" is no file name
    port.SetExtension("pcapng");
    // Start runs the pcapng path because the extension was set to pcapng.
    ASSERT_EQ(ParseReply(port.Start())["return"], "0");
    ExpectRotation(port, "serial2udp");
}

TEST(CatPcapngCaptureTest, RelayedBytesReachTheLoopbackCapture) {
    // Reruns the test in its own namespace with the real dumpcap.
    KELVORA_RERUN_IN_NAMESPACE({"dumpcap"});
    // Our own loopback, and files in a tmpfs that vanishes with the namespace.
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "size=64m");
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    // The stub execs the real relay binary, so the bytes truly travel over UDP.
    stubs.Add("serial2udp", std::string("exec '") + SERIAL2UDP_PATH + "' \"$@\"");
    kelvora::test::Pty pty;
    const std::string name = pty.slave_path().substr(std::string("/dev/").size());
    kelvora::test::OwnedDevices<TraceInterface> devices;
    Cat& port = devices.Make<Cat>(name);
    port.SetName("port");
    port.SetExtension("pcapng");
    // The expected relay port is "333" followed by the digits of the name: pts/12 gives 33312.
    std::string udp_port = "333";
    for (const char c : name)
        if (isdigit(static_cast<unsigned char>(c))) udp_port += c;

    ASSERT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    std::this_thread::sleep_for(300ms);  // the relay opens the port
    std::string sent;
    for (int round = 0; round < 4; ++round) {
        std::string chunk;
        // Each round shifts the byte values by its number, giving four 256-byte chunks in
        // different orders.
        for (int c = 0; c < 256; ++c) chunk += static_cast<char>((c + round) & 0xff);
        pty.Write(chunk);
        sent += chunk;
        std::this_thread::sleep_for(50ms);
    }
    // At once: what reached the port before the stop is in the file.
    ASSERT_EQ(ParseReply(port.Stop())["return"], "0");

    const std::string logpath = TRACE_DESTINATION + port.GetLogFilename();
    struct stat info {};
    ASSERT_EQ(0, stat(logpath.c_str(), &info));
    EXPECT_TRUE(info.st_mode & S_IROTH);
    std::string received;
    for (const auto& packet : kelvora::test::ReadPcapngPackets(logpath)) {
        // 17 is the IP protocol number of UDP.
        EXPECT_EQ(17, packet.protocol);
        EXPECT_EQ("127.0.0.1", packet.source);
        EXPECT_EQ("127.0.0.1", packet.destination);
        EXPECT_EQ(udp_port, std::to_string(packet.destination_port));
        received += packet.payload;
    }
    // The payloads concatenated in capture order must equal every byte written, in the same order.
    EXPECT_TRUE(received == sent) << "captured " << received.size() << " of " << sent.size() << " bytes";
}

// The relay ends under a running capture: the port hangs up (an unplugged
// adapter) or the relay is killed. The capture ends too, with what it got
// in its file and a line that names the relay and why it ended.
TEST(CatPcapngCaptureTest, CaptureEndsWithItsRelay) {
    KELVORA_RERUN_IN_NAMESPACE({"dumpcap"});
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "size=64m");
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    stubs.Add("serial2udp", std::string("exec '") + SERIAL2UDP_PATH + "' \"$@\"");
    const struct {
        const char* name;
        bool unplug;
        const char* why;
    } cases[] = {{"unplugged", true, R"(exit status 5 \(Input/output error\))"},
                 {"killed", false, R"(signal 9 \(Killed\))"}};
    // One case hangs up the port and the other kills the relay; both must end the capture the same
    // way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelvora::test::Pty pty;
        const std::string name = pty.slave_path().substr(std::string("/dev/").size());
        kelvora::test::OwnedDevices<TraceInterface> devices;
        Cat& port = devices.Make<Cat>(name);
        port.SetName(c.name);
        port.SetExtension("pcapng");
        ASSERT_EQ(ParseReply(port.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
        std::this_thread::sleep_for(300ms);  // the relay opens the port
        std::string sent;
        for (int line = 0; line < 200; ++line) {
            const std::string text = "line " + std::to_string(line) + " before the end\n";
            pty.Write(text);
            sent += text;
        }
        std::this_thread::sleep_for(50ms);  // the relay has sent it on
        // The log capture starts after the writes, so it holds only the lines about the end.
        kelvora::test::LogCapture log;
        if (c.unplug) {
            // Closing the master side hangs up the slave that the relay reads.
            pty.CloseMaster();
        } else {
            // Kills only this process's child whose name is exactly serial2udp.
            ASSERT_EQ(0, std::system(("pkill -KILL -x -P " + std::to_string(getpid()) + " serial2udp").c_str()));
        }

        EXPECT_TRUE(kelvora::test::WaitUntil([&] { return !port.IsTracing(); }, 5s)) << "no ACTIVE capture of nothing";
        EXPECT_EQ(ParseReply(port.GetStatus())["status"], "NOT_ACTIVE");
        const auto lines = log.Lines();
        ASSERT_EQ(1u, lines.size());
        // One line must name the relay, the port, its pid and the reason from the case.
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(error\|FeederEnded\|pcapng-capture.cpp\|serial2udp )"
                                                          R"(feeding the capture of pts/[0-9]+ ended \(pid [0-9]+, )" +
                                                          std::string(c.why) + R"(\))")))
            << lines[0];
        std::string received;
        for (const auto& packet : kelvora::test::ReadPcapngPackets(TRACE_DESTINATION + port.GetLogFilename()))
            received += packet.payload;
        // Everything written before the end must be in the file.
        EXPECT_TRUE(received == sent) << "captured " << received.size() << " of " << sent.size() << " bytes";
        // Stop after the capture has ended reports the device as already stopped.
        EXPECT_EQ(ParseReply(port.Stop())["status"], "Device is already stopped !");
    }
}

namespace {

// Inside the private namespace: a /dev of its own holding null and `ports`
// (name, pseudo-terminal) as if they were the machine's serial ports.
void FakeDev(const std::vector<std::pair<std::string, const kelvora::test::Pty*>>& ports) {
    // Every source is opened with O_PATH before /dev is covered by the tmpfs, because the old
    // nodes are hidden once it is mounted.
    std::vector<std::pair<std::string, int>> sources{{"null", open("/dev/null", O_PATH | O_CLOEXEC)}};
    for (const auto& [name, pty] : ports)
        sources.emplace_back(name, open(pty->slave_path().c_str(), O_PATH | O_CLOEXEC));
    // A new tmpfs over /dev inside the namespace; MS_NOSUID and mode 755 apply to it.
    ASSERT_EQ(0, mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755"));
    for (const auto& [name, fd] : sources) {
        ASSERT_GE(fd, 0) << name;
        // A bind mount needs an existing file as its target, so an empty one is created first.
        kelvora::test::WriteFile("/dev/" + name, "");
        const std::string held = "/proc/self/fd/" + std::to_string(fd);
        // The node is bound through its still-open descriptor via /proc/self/fd.
        ASSERT_EQ(0, mount(held.c_str(), ("/dev/" + name).c_str(), nullptr, MS_BIND, nullptr)) << name;
        close(fd);
    }
}

}  // namespace

TEST(CatPcapngCaptureTest, PortsWhoseNamesShareDigitsAreRecordedApart) {
    KELVORA_RERUN_IN_NAMESPACE({"dumpcap"});
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "size=64m");
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    stubs.Add("serial2udp", std::string("exec '") + SERIAL2UDP_PATH + "' \"$@\"");
    kelvora::test::Pty pci{kelvora::test::Pty::Mode::AsAfterBoot}, usb{kelvora::test::Pty::Mode::AsAfterBoot};
    // ttyS0 and ttyUSB0 share the digit 0, so their relay ports must differ even though the digits
    // are the same.
    FakeDev({{"ttyS0", &pci}, {"ttyUSB0", &usb}});
    kelvora::test::TempDir sysfs;
    std::filesystem::create_directories(sysfs.path() + "/pci/0000:00:16.3/tty/ttyS0");
    std::filesystem::create_directories(sysfs.path() + "/usb/ttyUSB0");
    std::map<std::string, TraceInterface*> devices;
    // Discovery runs against the fake sysfs tree and the private /dev.
    Cat::FillDevicesFrom(devices, sysfs.path() + "/pci", sysfs.path() + "/usb", "/dev/");
    ASSERT_EQ(2u, devices.size());

    const struct {
        std::string name;
        kelvora::test::Pty& pty;
        std::string sent;
    } ports[] = {{"ttyS0", pci, std::string("PCI\r\x04\x11 line\n", 13)}, {"ttyUSB0", usb, "USB \x7f\x13 line\n"}};
    for (const auto& p : ports) {
        devices[p.name]->SetExtension("pcapng");
        ASSERT_EQ(ParseReply(devices[p.name]->Start()), (Json{{"return", "0"}, {"status", "OK"}})) << p.name;
    }
    std::this_thread::sleep_for(300ms);  // the relays open their ports
    // Each port gets its own bytes, including control characters that a cooked line would act on.
    for (const auto& p : ports) p.pty.Write(p.sent);
    // Gives the relays time to send on what they read before the stop.
    std::this_thread::sleep_for(500ms);
    for (const auto& p : ports) {
        SCOPED_TRACE(p.name);
        auto* port = dynamic_cast<Cat*>(devices[p.name]);
        ASSERT_EQ(ParseReply(port->Stop())["return"], "0");
        std::string received;
        for (const auto& packet : kelvora::test::ReadPcapngPackets(TRACE_DESTINATION + port->GetLogFilename())) {
            // Every packet in a port's file must go to that port's own relay port.
            EXPECT_EQ(port->GetRelayPort(), std::to_string(packet.destination_port));
            received += packet.payload;
        }
        EXPECT_TRUE(received == p.sent) << "captured \"" << received << "\"";
        EXPECT_EQ("", p.pty.Read(100ms)) << "nothing is echoed to the device";
    }
    // The two derived relay ports must differ.
    EXPECT_NE(dynamic_cast<Cat*>(devices["ttyS0"])->GetRelayPort(),
              dynamic_cast<Cat*>(devices["ttyUSB0"])->GetRelayPort());
    // FillDevicesFrom filled a plain map of pointers, so the test deletes each device itself.
    for (auto& entry : devices) delete entry.second;
}
