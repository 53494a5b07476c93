// The real daemon program records: CAN and Ethernet captures, the appliance
// as a whole, a trigger board, and a capture whose daemon is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "appliance.h"
#include "tcp-peer.h"

using kelvora::test::Appliance;
using kelvora::test::ChildReaper;
using kelvora::test::kTrace;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using kelvora::test::TcpPeer;
using kelvora::test::WaitUntil;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

size_t CountLines(const std::string& text, const std::string& word) {
    size_t count = 0;
    // Counts occurrences of word, not lines. Each search restarts one past the last match, so "a
    // Rx b Rx " with " Rx " gives 2.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// Enhanced packet blocks of a pcapng file; -1 when it is no pcapng file.
int CountPackets(const std::string& data) {
    // Reads four bytes as a little-endian 32-bit value: bytes 1C 00 00 00 give 28. The caller must
    // ensure at + 3 is within data.
    const auto Word = [&](size_t at) {
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return value;
    };
    // The pcapng Section Header Block type must come first; checking for at least 12 bytes first
    // keeps Word(0) and the first block's length read inside the data.
    if (data.size() < 12 || Word(0) != 0x0A0D0D0A) return -1;
    int packets = 0;
    // Walks block by block while a type and length still fit, using each block's total length to
    // jump to the next one.
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint32_t length = Word(at + 4);
        // A length under 12 would stall or loop forever, and one that runs past the end means a
        // cut-off file; both make the result -1.
        if (length < 12 || at + length > data.size()) return -1;
        if (Word(at) == 6) ++packets;
        at += length;
    }
    return packets;
}

}  // namespace

TEST(DaemonRecordingTest, CanCaptureStartsRotatesAndStops) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    // The ip stub logs one argument per line: the interface goes down, is configured, then comes
    // up. The requested 1000000 lands as dbitrate, while bitrate stays 500000.
    EXPECT_EQ(appliance.Get("/can/can0/start?speed=1000000"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.stubs.Args("ip"),
              "link\nset\ndown\ncan0\n"
              "link\nset\ncan0\ntype\ncan\nbitrate\n500000\ndbitrate\n1000000\nfd\non\nlisten-only\non\n"
              "link\nset\nup\ncan0\n");
    EXPECT_EQ(appliance.Get("/can/can0/info")["speed"], "1000000");
    // A second start answers return "1" and leaves the running capture alone.
    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("1", "Device is already started !"));

    json status;
    // The log file name shows up in the status only once the capture has made its file, so it is
    // polled for up to 5 s.
    ASSERT_TRUE(WaitUntil(
        [&] {
            status = appliance.Get("/can/can0/status");
            return status["log_filename"] != "";
        },
        seconds(5)));
    EXPECT_EQ(status["return"], "1");
    EXPECT_EQ(status["status"], "ACTIVE");
    const std::string first = status["log_filename"];
    // The eight-digit folder, device name can01, a 14-digit stamp and the .asc extension; the
    // stamp differs only across seconds, which is why the rotation below waits.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"([0-9]{8}/can_can01_[0-9]{14}\.asc)"))) << first;
    // Two " Rx " entries show that frames, and not just a header, reach the file.
    EXPECT_TRUE(WaitUntil([&] { return CountLines(ReadFile(kTrace + first), " Rx ") >= 2; }, seconds(5)));

    // A new name needs a new second.
    std::this_thread::sleep_for(milliseconds(1100));
    const json rotated = appliance.Get("/can/can0/change_logfile");
    EXPECT_EQ(rotated["return"], "0");
    const std::string second = rotated["log_filename"];
    EXPECT_NE(second, first);
    EXPECT_TRUE(std::regex_match(second, std::regex(R"([0-9]{8}/can_can01_[0-9]{14}\.asc)"))) << second;
    EXPECT_TRUE(WaitUntil([&] { return CountLines(ReadFile(kTrace + second), " Rx ") >= 2; }, seconds(5)));
    const std::string closed = ReadFile(kTrace + first);
    // After rotation the first file is closed and starts with a "date " line.
    EXPECT_EQ(closed.rfind("date ", 0), 0u) << closed;

    const json stopped = appliance.Get("/can/can0/stop");
    EXPECT_EQ(stopped["return"], "0");
    EXPECT_EQ(stopped["log_filename"], second);
    EXPECT_EQ(appliance.Get("/can/can0/status")["status"], "NOT_ACTIVE");
    // Stop must leave no ascdump child of the daemon running.
    EXPECT_TRUE(ChildReaper::ChildrenOf(appliance.daemon().pid(), "ascdump").empty());
    // Stopping must not touch the file closed at rotation.
    EXPECT_EQ(ReadFile(kTrace + first), closed);
}

TEST(DaemonRecordingTest, LogNamesKeepTheirLabelAndTheRunningFormat) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    // Labels as users send them, which no file name can hold.
    for (const std::string& label : {std::string("bench/left"), std::string(300, 'x')}) {
        SCOPED_TRACE(label);
        // A slash and a 300-character label are each refused, and the device keeps the name can01.
        EXPECT_EQ(appliance.Get("/can/can0/set_name?value=" + label), ReplyOf("1", "Invalid device name!"));
    }
    EXPECT_EQ(appliance.Get("/can/can0/info")["device_name"], "can01");

    EXPECT_EQ(appliance.Get("/can/can0/start"), ReplyOf("0", "OK"));
    // log_file_size stays "-1" until the capture's file exists, so the format change below happens
    // during a live recording.
    ASSERT_TRUE(WaitUntil([&] { return appliance.Get("/can/can0/status")["log_file_size"] != "-1"; }, seconds(5)));
    // The format is accepted while recording, yet the rotated file below is still .asc: a running
    // capture keeps the format it started with.
    EXPECT_EQ(appliance.Get("/can/can0/set_format/pcapng"), ReplyOf("0", "OK"));
    std::this_thread::sleep_for(milliseconds(1100));
    const json rotated = appliance.Get("/can/can0/change_logfile");
    EXPECT_EQ(rotated["return"], "0");
    // value() yields "" when the key is missing, so the regex check fails instead of throwing.
    const std::string name = rotated.value("log_filename", "");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"([0-9]{8}/can_can01_[0-9]{14}\.asc)"))) << name;
    EXPECT_TRUE(WaitUntil([&] { return CountLines(ReadFile(kTrace + name), " Rx ") >= 1; }, seconds(5)));
    EXPECT_EQ(appliance.Get("/can/can0/stop")["return"], "0");
}

TEST(DaemonRecordingTest, EthernetCaptureWritesPcapngWithTheRealDumpcap) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());

    EXPECT_EQ(appliance.Get("/ethernet/e1a0/start"), ReplyOf("0", "OK"));
    const json status = appliance.Get("/ethernet/e1a0/status");
    EXPECT_EQ(status["status"], "ACTIVE");
    const std::string name = status["log_filename"];
    EXPECT_TRUE(std::regex_match(name, std::regex(R"([0-9]{8}/ethernet_e1a0_[0-9]{14}\.pcapng)"))) << name;

    // Five frames, 200 ms apart, give dumpcap time to capture each one before the stop.
    for (int i = 0; i < 5; ++i) {
        appliance.machine.SendOnEthernet("kelvora-e2e-frame");
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(appliance.Get("/ethernet/e1a0/stop")["return"], "0");
    EXPECT_EQ(appliance.Get("/ethernet/e1a0/status")["status"], "NOT_ACTIVE");

    const std::string capture = ReadFile(kTrace + name);
    // At least five, because other traffic on the port may also be captured.
    EXPECT_GE(CountPackets(capture), 5);
    EXPECT_NE(capture.find("kelvora-e2e-frame"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat((kTrace + name).c_str(), &info), 0);
    // The capture must be readable by other users, not only by its owner.
    EXPECT_TRUE(info.st_mode & S_IROTH);
}

TEST(DaemonRecordingTest, ApplianceStartsAndStopsAsAWhole) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    const char* const recorders[] = {"/can/can0", "/ethernet/e1a0", "/serial/ttyUSB0"};

    // For is_active the return field carries the state ("0" idle, "1" active), not an error code.
    EXPECT_EQ(appliance.Get("/platform/is_active"), ReplyOf("0", "NOT_ACTIVE"));
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/is_active"), ReplyOf("1", "ACTIVE"));
    for (const char* device : recorders) {
        SCOPED_TRACE(device);
        EXPECT_EQ(appliance.Get(std::string(device) + "/status")["status"], "ACTIVE");
    }
    EXPECT_EQ(appliance.Get("/platform/start"), ReplyOf("1", "Platform is already started !"));
    // A platform start opens exactly one trigger log.
    EXPECT_EQ(Appliance::TraceFiles("trigger_").size(), 1u);

    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
    EXPECT_EQ(appliance.Get("/platform/is_active"), ReplyOf("0", "NOT_ACTIVE"));
    for (const char* device : recorders) {
        SCOPED_TRACE(device);
        EXPECT_EQ(appliance.Get(std::string(device) + "/status")["status"], "NOT_ACTIVE");
    }
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("1", "Platform is already stopped !"));
    // One start/stop cycle leaves exactly one log per device.
    for (const char* prefix : {"can_can01_", "ethernet_e1a0_", "serial_ttyUSB0_"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(Appliance::TraceFiles(prefix).size(), 1u);
    }
}

TEST(DaemonRecordingTest, BoardTriggerStartsTheRecordingAndWritesTriggerLines) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    // The board's port is a serial trace device too; its capture would
    // compete with the board for the bytes.
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));

    appliance.board.Send('\x11');
    EXPECT_TRUE(WaitUntil([&] { return appliance.Get("/platform/is_active")["status"] == "ACTIVE"; }, seconds(10)));
    // A disabled port stays NOT_ACTIVE even when the whole platform starts.
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/status")["status"], "NOT_ACTIVE");
    const std::regex line(R"([0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} - TRIGGER from ttyUSB1\n)");
    std::vector<std::string> logs;
    EXPECT_TRUE(WaitUntil(
        [&] {
            logs = Appliance::TraceFiles("trigger_");
            // Exactly one trigger file, holding exactly one line; a second line would fail the
            // match.
            return logs.size() == 1 && std::regex_match(ReadFile(logs[0]), line);
        },
        seconds(5)));

    // While recording, a trigger only adds its line.
    appliance.board.Send('\x11');
    const std::regex two_lines(R"(([0-9.]+ [0-9:]+ - TRIGGER from ttyUSB1\n){2})");
    // at() throws if the earlier wait found no file, rather than reading past the vector.
    EXPECT_TRUE(WaitUntil([&] { return std::regex_match(ReadFile(logs.at(0)), two_lines); }, seconds(5)));
    EXPECT_EQ(Appliance::TraceFiles("trigger_").size(), 1u);
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
}

namespace {

// Kills the daemon with SIGKILL while `program` captures text for the
// device at `device`, fed by `feed`; then starts a new daemon. The capture
// ends with the daemon that started it.
void KillDuringCapture(Appliance& appliance, const std::string& device, const std::string& start_query,
                       const char* program, const std::function<void(const std::string&)>& feed) {
    // Starting the device must spawn exactly one capture process named program under the daemon.
    EXPECT_EQ(appliance.Get(device + "/start" + start_query), ReplyOf("0", "OK"));
    const std::string name = appliance.LogName(device);
    ASSERT_NE(name, "");
    const auto captures = ChildReaper::ChildrenOf(appliance.daemon().pid(), program);
    ASSERT_EQ(captures.size(), 1u);

    std::string sent;
    // 2000 numbered lines, all kept in sent so the file can be compared byte for byte.
    for (int i = 0; i < 2000; ++i) {
        const std::string chunk = "line " + std::to_string(i) + " of the capture\n";
        feed(chunk);
        sent += chunk;
    }
    // Gives the capture time to write everything before the daemon dies.
    std::this_thread::sleep_for(milliseconds(500));
    // Kill reports a signal death as 128 plus the signal number, as shells do.
    EXPECT_EQ(appliance.daemon().Kill(SIGKILL), 128 + SIGKILL);

    // Everything the capture received before the kill must already be in its file.
    EXPECT_EQ(ReadFile(kTrace + name), sent);
    // The orphaned capture must exit by itself within 3 s.
    EXPECT_TRUE(WaitUntil([&] { return !ChildReaper::Running(captures[0]); }, seconds(3)))
        << "the capture ends with its daemon";
    // A new daemon must start on the same ports and answer.
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/info"), json({{"version", "0.1.71"}}));
}

// The write end of a named pipe that stands in for a quiet CAN bus.
class Fifo {
public:
    explicit Fifo(const std::string& path) {
        // mkfifo fails if the path already exists, so each test needs a fresh path.
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        // Read and write: the open does not wait for a reader.
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path);
    }
    ~Fifo() { close(fd); }
    // Copying is deleted, since two owners would both close the same descriptor.
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    void Write(const std::string& bytes) {
        // A short write also counts as a failure, so a partial chunk never goes unnoticed.
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("fifo write failed");
    }

private:
    // While this descriptor stays open, a reader of the pipe never sees end of file, however long
    // the bus is quiet.
    int fd = -1;
};

}  // namespace

// nc ends when its output is closed, so only the bytes and the restart count.
TEST(DaemonRecordingTest, KilledDaemonKeepsWhatATcpCaptureWroteAndRestarts) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    TcpPeer peer;
    // The capture connects only after start, so the first feed call accepts it once and later
    // calls only send.
    bool connected = false;
    KillDuringCapture(appliance, "/http/dev0", "?ip_address=127.0.0.1&port=" + std::to_string(peer.port()), "nc",
                      [&](const std::string& bytes) {
                          // Short-circuits so Accept runs only while unconnected; a failed accept
                          // within 5 s aborts the feed.
                          if (!connected && !(connected = peer.Accept(milliseconds(5000))))
                              throw std::runtime_error("the capture did not connect");
                          peer.Send(bytes);
                      });
}

TEST(DaemonRecordingTest, KilledDaemonKeepsWhatACanCaptureWroteAndRestarts) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // A quiet bus: the capture tool waits for frames, and must still end with the daemon.
    Fifo bus("/tmp/can-bus");
    // The capture becomes cat reading the pipe, which is why the process checked below is "cat".
    appliance.stubs.Add("ascdump", "exec cat /tmp/can-bus");
    ASSERT_TRUE(appliance.Start());
    KillDuringCapture(appliance, "/can/can0", "", "cat", [&](const std::string& bytes) { bus.Write(bytes); });
}

// The killed daemon's capture read the port: the next daemon finds it free.
TEST(DaemonRecordingTest, KilledDaemonKeepsWhatASerialCaptureWroteAndRestarts) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    // Bytes go through the machine's serial port, which the cat capture reads.
    KillDuringCapture(appliance, "/serial/ttyUSB0", "", "cat",
                      [&](const std::string& bytes) { appliance.machine.serial().Write(bytes); });
}
