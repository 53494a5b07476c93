/*
 * Tests Netcat in pcapng mode. A start runs dumpcap on "http-1" with a capture filter for the
 * peer, then runs nc to that peer. Against the stubs from PcapngStubTest, the tests check argument
 * vectors, file mode and logged errors. They also check that a failed dumpcap keeps nc from
 * starting, that a failed nc ends dumpcap, that rotation keeps nc running, and that a missing
 * trace root is created. The last test runs the real programs over a veth link to a TCP peer in a
 * second network namespace, then reads the pcapng file back to compare the bytes the peer sent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "destinations.h"
#include "log-capture.h"
#include "netcat.h"
#include "owned-devices.h"
#include "pcapng-reader.h"
#include "pcapng-stub-test.h"
#include "tcp-peer.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using Json = nlohmann::json;

namespace {

// Both start failures that are logged, not replied, produce exactly this one line.
const char kErrorLine[] = "error|StartPcapng|trace-http-netcat.cpp|[{}]StartPcapng ... done with error";

// Stub dumpcap and nc.
class NetcatPcapngTest : public kelvora::test::PcapngStubTest {
protected:
    void AddNc(int exit_code = -1) { AddRecordingStub("nc", exit_code); }
    Netcat& NewSlot(const std::string& address, const std::string& port) {
        // The fixture's device map creates and owns the slot. The extension is set to pcapng
        // before the peer, and the setters' replies are not checked.
        Netcat& slot = devices.Make<Netcat>("dev0");
        slot.SetExtension("pcapng");
        slot.SetAddress(address);
        slot.SetPort(port);
        return slot;
    }
};

}  // namespace

TEST_F(NetcatPcapngTest, FilterIsOneWordOfAddressAndPort) {
    const struct {
        std::string address, port;
    } peers[] = {{"10.1.2.3", "8000"}, {"peer.example", "80"}, {"fd00::2", "65535"}};
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.address + " " + peer.port);
        // The stubs and a new dev0 slot are made again for each row, so each row's args files
        // start afresh.
        AddDumpcap(true);
        AddNc();
        Netcat& slot = NewSlot(peer.address, peer.port);
        EXPECT_EQ(ParseReply(slot.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
        EXPECT_TRUE(slot.IsTracing());

        const std::string logpath = TRACE_DESTINATION + slot.GetLogFilename();
        EXPECT_TRUE(std::regex_match(slot.GetLogFilename(), std::regex(R"((\d{8})/http_dev0_\1\d{6}\.pcapng)")))
            << slot.GetLogFilename();
        // The interface is "http-1", not the slot name. The filter is one argument word that joins
        // the address and the port.
        EXPECT_EQ(
            "-q\n-g\n-i\nhttp-1\n-f\nsrc host " + peer.address + " and port " + peer.port + "\n-w\n" + logpath + "\n",
            Args("dumpcap"));
        EXPECT_EQ(peer.address + "\n" + peer.port + "\n", Args("nc"));
        struct stat info {};
        ASSERT_EQ(0, stat(logpath.c_str(), &info));
        EXPECT_TRUE(info.st_mode & S_IROTH) << "the capture file is made readable for others";

        // The pids are read before Stop so the test can then check that both processes have ended.
        const int dumpcap = Pid("dumpcap"), nc = Pid("nc");
        EXPECT_EQ(ParseReply(slot.Stop())["return"], "0");
        EXPECT_FALSE(Running(dumpcap));
        EXPECT_FALSE(Running(nc));
    }
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(NetcatPcapngTest, UnreadableCaptureFileIsOnlyLogged) {
    AddDumpcap(false);  // the file never appears
    AddNc();
    Netcat& slot = NewSlot("10.1.2.3", "8000");
    // Unlike Dumpcap, which puts the failed mode change into its reply, Netcat still replies OK
    // and only logs the error.
    EXPECT_EQ(ParseReply(slot.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_NE("", Args("nc")) << "nc starts all the same";
    slot.Stop();
}

// A capture that nothing would ever feed must not report that it records.
TEST_F(NetcatPcapngTest, NcThatCannotStartEndsDumpcap) {
    AddDumpcap(true);
    AddNc(1);
    Netcat& slot = NewSlot("10.1.2.3", "8000");
    // The nc stub exits with 1, so the reply is return "1" with its errno text. dumpcap is then
    // killed.
    EXPECT_EQ(ParseReply(slot.StartPcapng()), (Json{{"return", "1"}, {"status", "nc - Operation not permitted"}}));
    EXPECT_EQ((std::vector<std::string>{kErrorLine}), log.Lines());
    EXPECT_FALSE(slot.IsTracing());
    EXPECT_FALSE(Running(Pid("dumpcap"))) << "dumpcap is ended with the failed start";
    // The failed start left the slot stopped, so Stop is refused.
    EXPECT_EQ(ParseReply(slot.Stop()), (Json{{"return", "1"}, {"status", "Device is already stopped !"}}));
}

TEST_F(NetcatPcapngTest, DumpcapThatCannotStartStartsNoNc) {
    // The dumpcap stub writes no file and exits with 2. Netcat stops there, so nc never runs and
    // nothing is logged.
    AddDumpcap(false, 2);
    AddNc();
    Netcat& slot = NewSlot("10.1.2.3", "8000");
    EXPECT_EQ(ParseReply(slot.StartPcapng()),
              (Json{{"return", "2"}, {"status", "dumpcap - No such file or directory"}}));
    EXPECT_FALSE(slot.IsTracing());
    EXPECT_EQ("", Args("nc"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(NetcatPcapngTest, ChangeLogStartsANewCaptureAndKeepsTheConnection) {
    AddDumpcap(true);
    AddNc();
    Netcat slot("dev0");
    slot.SetExtension("pcapng");
    slot.SetAddress("127.0.0.1");
    slot.SetPort("5000");
    ASSERT_EQ(ParseReply(slot.Start())["return"], "0");
    // The fixture's shared rotation check is given the name of the feeding process it expects to
    // survive.
    ExpectRotation(slot, "nc");
}

TEST_F(NetcatPcapngTest, MissingTraceRootIsCreatedFirst) {
    // remove deletes only an empty directory. TraceRoot made this one empty, so StartPcapng must
    // create it again.
    std::filesystem::remove(TRACE_DESTINATION);  // empty, made by TraceRoot
    AddDumpcap(true);
    AddNc();
    Netcat& slot = NewSlot("10.1.2.3", "8000");
    EXPECT_EQ(ParseReply(slot.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    EXPECT_TRUE(std::filesystem::exists(TRACE_DESTINATION + slot.GetLogFilename()));
    slot.Stop();
}

namespace {

// Runs `make` with this thread in the network namespace at `path`.
template <class Make>
auto InNetworkNamespace(const std::string& path, Make make) {
    // setns switches only the calling thread. The current namespace is opened first so the thread
    // can return to it. A socket created by make stays in the other namespace afterwards.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(0, setns(other, CLONE_NEWNET));
    auto made = make();
    EXPECT_EQ(0, setns(home, CLONE_NEWNET));
    close(other);
    close(home);
    return made;
}

}  // namespace

// The peer sends and closes: nc ends, and the capture with it, holding
// every byte the peer sent.
TEST(NetcatPcapngCaptureTest, PeerTrafficOnHttp1IsCapturedUntilThePeerCloses) {
    KELVORA_RERUN_IN_NAMESPACE({"dumpcap", "nc"});
    // Files in tmpfs that vanish with the namespace; "http-1" leads to a
    // peer in a second network namespace, so its traffic crosses the link.
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "size=64m");
    kelvora::test::MountTmpfsKeepingBuild("/run", "size=1m");
    ASSERT_EQ(0, std::system("ip netns add kelvora-peer"
                             " && ip link add http-1 type veth peer name px0 netns kelvora-peer"
                             " && ip addr add 10.201.0.1/24 dev http-1 && ip link set http-1 up"
                             " && ip -n kelvora-peer addr add 10.201.0.2/24 dev px0"
                             " && ip -n kelvora-peer link set px0 up"));
    kelvora::test::TraceRoot root;

    // A fixed seed makes the 300000 payload bytes the same in every run.
    std::mt19937 generator(11);
    std::string payload(300000, '\0');
    for (auto& b : payload) b = static_cast<char>(generator());
    // The peer's socket is created inside kelvora-peer, so nc reaches it across the veth link that
    // dumpcap watches.
    auto peer = InNetworkNamespace("/run/netns/kelvora-peer",
                                   [&] { return std::make_unique<TcpPeer>("10.201.0.2", payload, 300ms, false); });

    kelvora::test::OwnedDevices<TraceInterface> devices;
    Netcat& slot = devices.Make<Netcat>("dev4");
    slot.SetExtension("pcapng");
    slot.SetAddress("10.201.0.2");
    slot.SetPort(std::to_string(peer->port()));
    ASSERT_EQ(ParseReply(slot.StartPcapng()), (Json{{"return", "0"}, {"status", "OK"}}));
    ASSERT_TRUE(peer->WaitForConnection(5s)) << "the background nc connects";
    // The log capture starts only after nc has connected, so the one line expected is the report
    // that the feeder ended.
    kelvora::test::LogCapture log;
    ASSERT_TRUE(peer->WaitForClose(10s));
    // When the peer closes, nc exits with status 0, and the capture it fed ends without any Stop
    // call.
    EXPECT_TRUE(kelvora::test::WaitUntil([&] { return !slot.IsTracing(); }, 5s)) << "a capture fed by nobody ends";
    EXPECT_EQ(ParseReply(slot.GetStatus())["status"], "NOT_ACTIVE");
    const auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(error\|FeederEnded\|pcapng-capture.cpp\|nc feeding the )"
                                                      R"(capture of dev4 ended \(pid [0-9]+, exit status 0\))")))
        << lines[0];
    EXPECT_EQ(ParseReply(slot.Stop())["status"], "Device is already stopped !");

    const std::string logpath = TRACE_DESTINATION + slot.GetLogFilename();
    struct stat info {};
    ASSERT_EQ(0, stat(logpath.c_str(), &info));
    EXPECT_TRUE(info.st_mode & S_IROTH);
    // The peer's segments, by sequence number relative to its first packet.
    std::map<uint32_t, std::string> segments;
    const auto packets = kelvora::test::ReadPcapngPackets(logpath);
    ASSERT_FALSE(packets.empty());
    // Sequence numbers are taken relative to the peer's first packet. The subtraction wraps modulo
    // 2^32, so an initial number near the top still gives small offsets.
    const uint32_t first = packets.front().tcp_sequence;
    for (const auto& packet : packets) {
        EXPECT_EQ("10.201.0.2", packet.source) << "the filter keeps only the peer's packets";
        EXPECT_EQ(6, packet.protocol);
        // The map keeps one payload per offset, which drops retransmitted copies and sorts the
        // segments.
        if (!packet.payload.empty()) segments[packet.tcp_sequence - first] = packet.payload;
    }
    std::string received;
    for (const auto& [offset, bytes] : segments) {
        // For example, the first data segment is at offset 1, and if it holds 1448 bytes the next
        // one is at 1449. A gap stops the join, so a lost segment makes the comparison fail.
        if (offset != received.size() + 1) break;  // the SYN takes one number
        received += bytes;
    }
    EXPECT_TRUE(received == payload) << "captured " << received.size() << " of " << payload.size() << " bytes";
}
