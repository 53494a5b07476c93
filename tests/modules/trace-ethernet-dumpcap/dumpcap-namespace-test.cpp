/*
 * Exercises Dumpcap against the real dumpcap program, which is skipped when absent, and real
 * links. Each test reruns itself inside a private network namespace, mounts that namespace's own
 * /sys and a tmpfs, and creates veth pairs. Frames are sent on the peer end of a pair with a raw
 * packet socket and captured on the port end. Payloads carry "seq=N;" markers, and Sequences later
 * reads them back from the capture files to show which frames reached which file. This covers
 * rotation through change_logfile, loss during rotation, dumpcap dying on its own, and stops by a
 * single port or by the Platform.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "destinations.h"
#include "dumpcap.h"
#include "platform.h"
#include "test-support.h"

// The real dumpcap on veth pairs inside a private network namespace.

using namespace std::chrono_literals;
using kelvora::test::InPrivateNamespace;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;

namespace {

// A failed ASSERT here returns only from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to end the test.
void Shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// /sys of this namespace, and a tmpfs for the test's own files.
void MountPrivateTrees() {
    // A fresh sysfs mount lists the links of this namespace, so class/net shows only the veth
    // ports created below.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    const std::string tmp = std::filesystem::temp_directory_path().string();
    kelvora::test::MountTmpfsKeepingBuild(tmp, "size=64m");
}

// The namespace's own trees and one Ethernet port, e1t0, whose veth peer
// pt0 plays the wire; both up.
void PortWithPeer() {
    ASSERT_NO_FATAL_FAILURE(MountPrivateTrees());
    ASSERT_NO_FATAL_FAILURE(
        Shell("ip link add e1t0 type veth peer name pt0 && ip link set e1t0 up && ip link set pt0 up"));
}

// Ethernet frames of a local experimental type, written on one interface.
class FrameSender {
public:
    // If the socket cannot be opened, fd is -1 and every Send fails. An unknown interface gives
    // index 0.
    explicit FrameSender(const std::string& interface) : fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0)) {
        index = static_cast<int>(if_nametoindex(interface.c_str()));
    }
    ~FrameSender() {
        if (fd >= 0) close(fd);
    }
    FrameSender(const FrameSender&) = delete;
    FrameSender& operator=(const FrameSender&) = delete;

    // Twelve 0xff bytes are built first: the first six stay as the destination, and the next six
    // are overwritten with a fixed source address. The two-byte type and the payload follow.
    bool Send(const std::string& payload) const {
        std::string frame(12, '\xff');
        frame.replace(6, 6, "\x02\x00\x00\x00\x00\x01", 6);
        frame += std::string("\x88\xb5", 2) + payload;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = index;
        to.sll_halen = ETH_ALEN;
        std::memset(to.sll_addr, 0xff, ETH_ALEN);
        // Success means the whole frame went out in one call; a short write counts as failure.
        return sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(frame.size());
    }
    // dumpcap may open the port a moment after its file appears: send for a while.
    void SendFor(const std::string& payload, std::chrono::milliseconds span) const {
        // Frames are sent every 20 ms until the deadline. The first failing send ends the loop
        // through ASSERT_TRUE, and the caller sees it as a fatal failure.
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(Send(payload)) << std::strerror(errno);
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    int fd;
    int index = 0;
};

void ExpectPcapng(const std::string& path, const std::string& holds, const std::string& lacks) {
    SCOPED_TRACE(path);
    const std::string content = ReadFile(path);
    // The length check comes first, so substr cannot read past a short or empty file.
    ASSERT_GE(content.size(), 4u);
    EXPECT_EQ(content.substr(0, 4), std::string("\x0a\x0d\x0d\x0a", 4)) << "pcapng section header block";
    EXPECT_NE(content.find(holds), std::string::npos);
    EXPECT_EQ(content.find(lacks), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IROTH) << "readable by others";
}

}  // namespace

// There are three pairs. e1t0 has no address. e1a1 carries one. e2t0 and its peer f1t0 do not
// start with e1. The peers pt0 and pa1 do not start with e1 either. Only e1t0 may be discovered.
TEST(DumpcapNamespace, DiscoveryOffersOnlyE1PortsWithoutAnAddress) {
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    ASSERT_NO_FATAL_FAILURE(MountPrivateTrees());
    ASSERT_NO_FATAL_FAILURE(
        Shell("ip link add e1t0 type veth peer name pt0 && ip link add e1a1 type veth peer name pa1 && "
              "ip link add e2t0 type veth peer name f1t0 && ip addr add 10.200.0.1/24 dev e1a1 && "
              "ip link set e1t0 up && ip link set pt0 up && ip link set e1a1 up && ip link set pa1 up"));

    std::map<std::string, TraceInterface*> devices;
    Dumpcap::FillDevices(devices);
    ASSERT_EQ(devices.size(), 1u);
    // The map does not own its entry, so the unique_ptr frees the single device.
    std::unique_ptr<TraceInterface> port(devices.begin()->second);
    EXPECT_EQ(devices.begin()->first, "e1t0");
    EXPECT_EQ(port->GetInterfaceName(), "e1t0");
}

TEST(DumpcapNamespace, CapturesFramesAndChangeLogStartsTheNextFile) {
    if (std::system("command -v dumpcap >/dev/null") != 0) GTEST_SKIP() << "dumpcap (wireshark-common) is missing";
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    ASSERT_NO_FATAL_FAILURE(PortWithPeer());
    kelvora::test::TraceRoot root;
    Dumpcap port("e1t0");
    FrameSender sender("pt0");

    ASSERT_EQ(ParseReply(port.Start()), (nlohmann::json{{"return", "0"}, {"status", "OK"}}));
    const std::string first = port.GetLogFilename();
    sender.SendFor("kelvora-first-file", 1s);

    // The reply to change_logfile names the file that was just closed. GetLogFilename then reports
    // the new one.
    const auto rotated = ParseReply(port.Handler({{"device_command", "change_logfile"}}));
    EXPECT_EQ(rotated["log_filename"], first);
    EXPECT_EQ(rotated["status"], "OK");
    ASSERT_TRUE(port.IsTracing());
    const std::string second = port.GetLogFilename();
    ASSERT_NE(second, first);
    sender.SendFor("kelvora-second-file", 1s);

    EXPECT_EQ(ParseReply(port.Stop())["log_filename"], second);
    // Each file must contain its own payload and none of the other's, which shows that the switch
    // happened between the two send phases.
    ExpectPcapng(TRACE_DESTINATION + first, "kelvora-first-file", "kelvora-second-file");
    ExpectPcapng(TRACE_DESTINATION + second, "kelvora-second-file", "kelvora-first-file");
}

namespace {

// Sequence numbers "seq=N;" found in a capture file.
std::set<int> Sequences(const std::string& path) {
    std::set<int> found;
    const std::string content = ReadFile(path);
    // atoi reads the digits right after "seq=". The search resumes four bytes on, so the next
    // marker is found.
    for (size_t at = content.find("seq="); at != std::string::npos; at = content.find("seq=", at + 4))
        found.insert(std::atoi(content.c_str() + at + 4));
    return found;
}

// Our children running `program`, by their /proc entries.
std::vector<int> Children(const std::string& program) {
    std::vector<int> pids;
    // Each numeric /proc entry is a process. Its stat reads "pid (comm) state ppid ...", so the
    // parent pid starts four bytes after the closing parenthesis.
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* entry = readdir(proc.get())) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // rfind is used for the closing parenthesis because comm itself may contain ')'.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) == program &&
            std::atoi(stat.c_str() + close + 4) == static_cast<int>(getpid()))
            pids.push_back(pid);
    }
    return pids;
}

}  // namespace

TEST(DumpcapNamespace, RotationsLoseNoFrameAt500FramesPerSecond) {
    if (std::system("command -v dumpcap >/dev/null") != 0) GTEST_SKIP() << "dumpcap (wireshark-common) is missing";
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    ASSERT_NO_FATAL_FAILURE(PortWithPeer());
    kelvora::test::TraceRoot root;
    Dumpcap port("e1t0");
    FrameSender sender("pt0");
    ASSERT_EQ(ParseReply(port.Start())["return"], "0");
    std::vector<std::string> files{port.GetLogFilename()};

    // One frame every 2 ms, numbered, while the capture is rotated twice.
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    // sleep_until advances a fixed deadline by 2 ms each round, so delays do not accumulate and
    // the rate stays near 500 frames per second. Over about 3.6 s that is roughly 1800 frames,
    // well above the 1500 checked below.
    std::thread traffic([&] {
        auto next = std::chrono::steady_clock::now();
        while (sending) {
            if (!sender.Send("seq=" + std::to_string(sent.load()) + ";")) break;
            ++sent;
            next += 2ms;
            std::this_thread::sleep_until(next);
        }
    });
    // Each rotation comes 1200 ms after the previous step while traffic keeps flowing, which gives
    // three files in total.
    for (int rotation = 0; rotation < 2; ++rotation) {
        std::this_thread::sleep_for(1200ms);
        const auto reply = ParseReply(port.Handler({{"device_command", "change_logfile"}}));
        EXPECT_EQ(reply["return"], "0") << reply.dump();
        files.push_back(port.GetLogFilename());
    }
    std::this_thread::sleep_for(1200ms);
    sending = false;
    traffic.join();
    // dumpcap hands frames to its file in blocks of up to 250 ms and drops
    // the block it is filling when it ends: the last ones reach the file first.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(ParseReply(port.Stop())["return"], "0");

    std::set<int> recorded;
    // Counts every found marker, duplicates included. Subtracting the distinct count gives the
    // frames seen in more than one file.
    size_t in_files = 0;
    for (const auto& name : files) {
        const auto found = Sequences(TRACE_DESTINATION + name);
        EXPECT_FALSE(found.empty()) << name;
        in_files += found.size();
        recorded.insert(found.begin(), found.end());
    }
    int lost = 0;
    std::string missing;
    // A frame counts as lost only if no file holds its number. A frame recorded twice is counted
    // once.
    for (int seq = 0; seq < sent; ++seq) {
        if (recorded.count(seq) != 0) continue;
        ++lost;
        missing += " " + std::to_string(seq);
    }
    std::cout << "[ figures  ] sent " << sent << " frames, lost " << lost << missing << ", in two files "
              << in_files - recorded.size() << std::endl;
    EXPECT_GT(sent, 1500);
    EXPECT_EQ(0, lost);
}

TEST(DumpcapNamespace, DumpcapKilledFromOutsideLeavesThePortIdle) {
    if (std::system("command -v dumpcap >/dev/null") != 0) GTEST_SKIP() << "dumpcap (wireshark-common) is missing";
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    ASSERT_NO_FATAL_FAILURE(PortWithPeer());
    kelvora::test::TraceRoot root;
    Dumpcap port("e1t0");
    ASSERT_EQ(ParseReply(port.Start())["return"], "0");
    // Children lists processes whose parent is this test process, so the dumpcap found is the
    // port's own.
    const auto running = Children("dumpcap");
    ASSERT_EQ(running.size(), 1u);
    kill(running[0], SIGKILL);

    EXPECT_TRUE(kelvora::test::WaitUntil([&] { return !port.IsTracing(); }, 3s));
    EXPECT_EQ(ParseReply(port.GetStatus())["status"], "NOT_ACTIVE");
    // A child that ended but was never reaped still has a /proc entry, so an empty list also shows
    // that it was collected.
    EXPECT_TRUE(Children("dumpcap").empty()) << "no zombie is left";
    std::this_thread::sleep_for(1s);  // a new second, a new name
    EXPECT_EQ(ParseReply(port.Start()), (nlohmann::json{{"return", "0"}, {"status", "OK"}})) << "a new start works";
    EXPECT_EQ(ParseReply(port.Stop())["return"], "0");
}

// Frames flow on two ports until the very moment of the stop, by each
// port's own request or by one appliance stop: dumpcap ends with the block
// it is filling unwritten, so a stop must let that block reach the file.
TEST(DumpcapNamespace, StopKeepsEveryFrameSentBeforeIt) {
    if (std::system("command -v dumpcap >/dev/null") != 0) GTEST_SKIP() << "dumpcap (wireshark-common) is missing";
    KELVORA_RERUN_IN_NAMESPACE({"ip"});
    ASSERT_NO_FATAL_FAILURE(MountPrivateTrees());
    ASSERT_NO_FATAL_FAILURE(
        Shell("ip link add e1t0 type veth peer name pt0 && ip link add e1t1 type veth peer name pt1"
              " && for l in e1t0 pt0 e1t1 pt1; do ip link set $l up; done"));
    kelvora::test::TraceRoot root;
    // Platform receives pointers to these stack objects, and both ports outlive it within this
    // test.
    Dumpcap first("e1t0"), second("e1t1");
    std::map<std::string, TraceInterface*> traces{{"e1t0", &first}, {"e1t1", &second}};
    Platform platform(traces);
    const FrameSender to_first("pt0"), to_second("pt1");

    // The first round stops each port on its own. The second round stops both through
    // platform.Stop.
    for (const bool appliance : {false, true}) {
        SCOPED_TRACE(appliance ? "appliance stop" : "device stops");
        std::this_thread::sleep_for(1s);  // a new second, new names
        for (auto* port : {&first, &second}) ASSERT_EQ(ParseReply(port->Start())["return"], "0");
        int sent = 0;
        const auto end = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < end) {
            // The same numbered frame goes to both ports, so each file must hold every number from
            // 0 to sent-1.
            const std::string frame = "seq=" + std::to_string(sent++) + ";";
            ASSERT_TRUE(to_first.Send(frame) && to_second.Send(frame));
            std::this_thread::sleep_for(2ms);
        }
        if (appliance) {
            EXPECT_EQ(ParseReply(platform.Stop())["return"], "0");
        } else {
            for (auto* port : {&first, &second}) EXPECT_EQ(ParseReply(port->Stop())["return"], "0");
        }
        for (auto* port : {&first, &second}) {
            SCOPED_TRACE(port->GetInterfaceName());
            // After the stop, GetLogFilename still names the file just written, so the sequences
            // are read from that file.
            const auto found = Sequences(TRACE_DESTINATION + port->GetLogFilename());
            std::string missing;
            for (int seq = 0; seq < sent; ++seq)
                if (found.count(seq) == 0) missing += " " + std::to_string(seq);
            EXPECT_EQ(missing, "") << "of " << sent << " frames";
        }
    }
}
