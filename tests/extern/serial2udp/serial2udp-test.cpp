/*
 * Runs the serial2udp binary as a child process against a pseudo-terminal and checks what arrives
 * on a UDP socket bound to 127.0.0.1. Receiver holds the socket on a port the kernel picks, and
 * that port is passed to the relay together with the pty's slave path. Relay starts the process,
 * records an early exit, and owns waiting for it and terminating it. The tests check that the
 * bytes arrive unchanged, that bytes written before SIGTERM are still flushed, and that refused
 * sends do not stop the relay. They also check the exit code on hangup and on bad arguments.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test-support.h"
#include "utility.h"

using namespace std::chrono_literals;

namespace {

// A UDP socket on 127.0.0.1 that plays the capture's side.
class Receiver {
public:
    // The zeroed address leaves the port at 0, so bind lets the kernel choose a free one, and
    // getsockname reads it back into `port`.
    Receiver() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind failed";
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Receiver() { close(fd); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Datagrams until `size` bytes came or `timeout` passed; each sender must be 127.0.0.1.
    std::string Receive(size_t size, std::chrono::milliseconds timeout) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            // 65536 bytes holds any UDP datagram whole, so nothing is cut off by recvfrom.
            char chunk[65536];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t n = recvfrom(fd, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (n < 0) break;
            EXPECT_EQ(htonl(INADDR_LOOPBACK), sender.sin_addr.s_addr);
            bytes.append(chunk, static_cast<size_t>(n));
        }
        return bytes;
    }

    unsigned short port = 0;

private:
    int fd;
};

// One relay process; terminated and reaped at the end of the test.
class Relay {
public:
    // The relay's path comes first in argv, followed by the test's own arguments.
    explicit Relay(const std::vector<std::string>& args) {
        std::vector<std::string> argv{SERIAL2UDP_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = utility::process::ProcessExec(argv, 0);
        close(r.fd);
        process = r.pid;
        early_exit = r.exitCode;
        // A relay that failed at once has been reaped already.
        if (early_exit > 0) {
            // W_EXITCODE builds a wait status from the exit code, so WaitForExit returns the same
            // kind of value as a real waitpid.
            status = W_EXITCODE(early_exit, 0);
            reaped = true;
        }
    }
    // A relay that is still running at the end of a test gets SIGTERM and is reaped, so no child
    // outlives the test.
    ~Relay() {
        if (!reaped) Terminate();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The wait status after SIGTERM.
    int Terminate() {
        kill(process, SIGTERM);
        return Wait();
    }
    // The wait status once the relay ends by itself, or -1 after `timeout`.
    int WaitForExit(std::chrono::milliseconds timeout) {
        if (reaped) return status;
        const bool ended =
            kelvora::test::WaitUntil([&] { return waitpid(process, &status, WNOHANG) == process; }, timeout);
        reaped = ended;
        return ended ? status : -1;
    }

    int pid() const { return process; }
    // Whether the relay has `path` open: only then can the port go away under it.
    bool Holds(const std::string& path) const {
        std::error_code gone;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", gone))
            if (std::filesystem::read_symlink(fd.path(), gone) == path) return true;
        return false;
    }
    int early_exit = 0;

private:
    int Wait() {
        // waitpid is retried while a signal interrupts it, so the status recorded is the process's
        // real one.
        while (waitpid(process, &status, 0) == -1 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }
    int process = 0;
    int status = 0;
    bool reaped = false;
};

// Gives all 256 byte values rotated by `shift`; for example, shift 1 gives 1, 2, …, 255, 0.
std::string EveryByte(int shift) {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes += static_cast<char>((c + shift) & 0xff);
    return bytes;
}

}  // namespace

TEST(Serial2udpTest, RelaysThePortUntilTerminatedAndThenWhatItHolds) {
    kelvora::test::Pty pty;
    Receiver receiver;
    Relay relay({pty.slave_path(), std::to_string(receiver.port)});
    ASSERT_EQ(0, relay.early_exit);

    std::string sent;
    // Three rounds, each a different rotation, with a pause between writes so the relay reads them
    // as separate bursts.
    for (int round = 0; round < 3; ++round) {
        pty.Write(EveryByte(round));
        sent += EveryByte(round);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(receiver.Receive(sent.size(), 5s) == sent) << "the bytes arrive unchanged and in order";

    // What the port holds when the stop comes still goes out: the relay is
    // held while the bytes arrive and the stop is sent.
    ASSERT_EQ(0, kill(relay.pid(), SIGSTOP));
    const std::string last = EveryByte(7);
    pty.Write(last);
    // While the relay is stopped, the SIGTERM stays pending and is only acted on after SIGCONT. By
    // then the last bytes are already waiting in the pty.
    ASSERT_EQ(0, kill(relay.pid(), SIGTERM));
    ASSERT_EQ(0, kill(relay.pid(), SIGCONT));
    const int status = relay.WaitForExit(5s);
    // A stop by SIGTERM must end with exit code 0, not with death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(receiver.Receive(last.size(), 1s) == last) << "the last bytes are relayed before the end";
}

TEST(Serial2udpTest, GoesOnWhileNobodyListens) {
    kelvora::test::Pty pty;
    auto receiver = std::make_unique<Receiver>();
    const unsigned short port = receiver->port;
    receiver.reset();  // datagrams to this port are refused for a while
    Relay relay({pty.slave_path(), std::to_string(port)});
    pty.Write("lost");
    std::this_thread::sleep_for(200ms);
    pty.Write("lost again");
    std::this_thread::sleep_for(200ms);
    // After two writes whose datagrams had nowhere to go, the relay must still be running when the
    // 100 ms wait ends.
    EXPECT_EQ(-1, relay.WaitForExit(100ms)) << "the relay keeps running";
}

TEST(Serial2udpTest, EndsWhenThePortGoesAway) {
    auto pty = std::make_unique<kelvora::test::Pty>();
    Receiver receiver;
    Relay relay({pty->slave_path(), std::to_string(receiver.port)});
    ASSERT_EQ(0, relay.early_exit);
    // A slow start (a sanitizer) may not have opened the port yet.
    ASSERT_TRUE(kelvora::test::WaitUntil([&] { return relay.Holds(pty->slave_path()); }, 5s));
    pty.reset();  // the line hangs up
    const int status = relay.WaitForExit(5s);
    ASSERT_NE(-1, status) << "a relay on a dead port must not run on";
    // A hangup must end the relay with exit code EIO.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EIO);
}

TEST(Serial2udpTest, BadArgumentsEndAtOnceWithTheirErrorNumber) {
    kelvora::test::Pty pty;
    const std::string node = pty.slave_path();
    const struct {
        const char* what;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"no arguments", {}, EINVAL},
        {"port missing", {node}, EINVAL},
        {"one argument too many", {node, "3330", "extra"}, EINVAL},
        {"empty port", {node, ""}, EINVAL},
        {"port 0", {node, "0"}, EINVAL},
        {"port above 65535", {node, "333123"}, EINVAL},
        {"port not a number", {node, "33a0"}, EINVAL},
        {"missing node", {"/dev/kelvora-no-such-port", "3330"}, ENOENT},
    };
    // Each case starts a new relay and expects it to exit on its own with the matching errno value
    // as its exit code.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Relay relay(c.args);
        const int status = relay.WaitForExit(5s);
        ASSERT_NE(-1, status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << "status " << status;
    }
}
