#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "atmega.h"
#include "board-side.h"
#include "platform.h"
#include "port-directory.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::AnswerEnquiry;
using kelvora::test::ParseReply;
using kelvora::test::PortDirectory;
using kelvora::test::Pty;
using kelvora::test::SlaveSettings;

namespace {

// Discovery reads the fixture's port directory and adds what it finds to triggers, over a platform
// built on an empty trace map.
class AtmegaDiscoveryTest : public ::testing::Test {
protected:
    void Discover() { ATmega::FillDevicesFrom(triggers, platform, ports.path(), ports.dev_prefix()); }

    PortDirectory ports;
    std::map<std::string, TraceInterface*> traces;
    Platform platform{traces};
    std::map<std::string, TriggerInterface*> triggers;
};

// Compares the four flag words, both speeds and the VTIME and VMIN slots; the rest of c_cc is not
// compared.
void ExpectSameSettings(const termios& expected, const termios& actual) {
    EXPECT_EQ(expected.c_iflag, actual.c_iflag);
    EXPECT_EQ(expected.c_oflag, actual.c_oflag);
    EXPECT_EQ(expected.c_cflag, actual.c_cflag);
    EXPECT_EQ(expected.c_lflag, actual.c_lflag);
    EXPECT_EQ(cfgetispeed(&expected), cfgetispeed(&actual));
    EXPECT_EQ(cfgetospeed(&expected), cfgetospeed(&actual));
    EXPECT_EQ(expected.c_cc[VTIME], actual.c_cc[VTIME]);
    EXPECT_EQ(expected.c_cc[VMIN], actual.c_cc[VMIN]);
}

}  // namespace

TEST_F(AtmegaDiscoveryTest, BoardThatAcknowledgesIsAddedEnabledUnderItsPortName) {
    Pty pty;
    const std::string name = ports.List(pty);
    // The board side answers the enquiry with ACK, which discovery takes as a board.
    auto enquiry = AnswerEnquiry(pty, "\x06");

    Discover();

    EXPECT_EQ(enquiry.get(), "\x05");
    ASSERT_EQ(triggers.size(), 1u);
    ASSERT_EQ(triggers.count(name), 1u);
    // triggers holds a raw pointer; adopting it here deletes the board when the test ends.
    std::unique_ptr<TriggerInterface> board(triggers.at(name));
    EXPECT_EQ(ParseReply(board->Handler({{"trigger_device_command", "info"}})),
              (nlohmann::json{{"enabled", true}, {"interface", name}, {"device_name", name}}));

    // The port stays open in the board's line settings.
    const termios settings = SlaveSettings(pty);
    // The expected line is 9600 baud both ways, raw input and output, and eight data bits without
    // parity. VTIME 10 with VMIN 0 means a read returns after one second (ten tenths) even when
    // nothing came.
    EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(settings.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cc[VTIME], 10);
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(kelvora::test::OpenDescriptors(pty.slave_path()), 2);  // the Pty's and the board's
}

TEST_F(AtmegaDiscoveryTest, PortThatIsNoBoardGetsItsSettingsBackAndIsClosed) {
    const struct {
        const char* label;
        std::string answer;
    } cases[] = {
        {"answers NAK", "\x15"},
        {"answers another byte", "A"},
        {"stays silent", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        PortDirectory own_ports;
        Pty pty;
        own_ports.List(pty);
        // Settings no handshake would make, so that a restore shows.
        termios before = SlaveSettings(pty);
        before.c_lflag |= ICANON | ECHO;
        before.c_oflag |= OPOST;
        cfsetispeed(&before, B19200);
        cfsetospeed(&before, B19200);
        before.c_cc[VTIME] = 3;
        before.c_cc[VMIN] = 1;
        kelvora::test::SetSlaveSettings(pty, before);
        // Read back after setting, so the comparison uses what the terminal actually kept rather
        // than what was asked for.
        before = SlaveSettings(pty);
        // An unchanged count after discovery shows the probed port was closed again.
        const int open_before = kelvora::test::OpenDescriptors(pty.slave_path());
        auto enquiry = AnswerEnquiry(pty, row.answer);

        const auto began = std::chrono::steady_clock::now();
        ATmega::FillDevicesFrom(triggers, platform, own_ports.path(), own_ports.dev_prefix());
        const auto took = std::chrono::steady_clock::now() - began;

        EXPECT_EQ(enquiry.get(), "\x05");
        EXPECT_TRUE(triggers.empty());
        ExpectSameSettings(before, SlaveSettings(pty));
        EXPECT_EQ(kelvora::test::OpenDescriptors(pty.slave_path()), open_before);
        // One read time-out at most.
        EXPECT_LT(took, 1500ms);
    }
}

// Three ports in one directory answer with silence, ACK and NAK; all three must be asked, and only
// the ACK port is added, under its own name.
TEST_F(AtmegaDiscoveryTest, OnlyPortsThatAnswerBecomeBoards) {
    Pty silent, board_port, wrong;
    ports.List(silent);
    const std::string board_name = ports.List(board_port);
    ports.List(wrong);
    auto silent_enquiry = AnswerEnquiry(silent, "");
    auto board_enquiry = AnswerEnquiry(board_port, "\x06");
    auto wrong_enquiry = AnswerEnquiry(wrong, "\x15");

    Discover();

    EXPECT_EQ(silent_enquiry.get(), "\x05");
    EXPECT_EQ(board_enquiry.get(), "\x05");
    EXPECT_EQ(wrong_enquiry.get(), "\x05");
    ASSERT_EQ(triggers.size(), 1u);
    ASSERT_EQ(triggers.count(board_name), 1u);
    std::unique_ptr<TriggerInterface> board(triggers.at(board_name));
}

// None of these inputs reaches a terminal, so discovery must add nothing and return without
// waiting out a read time-out.
TEST_F(AtmegaDiscoveryTest, NothingToFindAddsNothingAtOnce) {
    kelvora::test::TempDir scratch;
    // ttyUSB7 is listed in scratch, but scratch/dev/ttyUSB7 does not exist; the third row relies
    // on this.
    kelvora::test::WriteFile(scratch.path() + "/ttyUSB7", "");
    const struct {
        const char* label;
        std::string sysfs_dir;
        std::string dev_prefix;
    } cases[] = {
        {"no port directory", scratch.path() + "/missing/", "/dev/"},
        {"empty port directory", ports.path(), "/dev/"},
        {"listed port without a device node", scratch.path() + "/", scratch.path() + "/dev/"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        const auto began = std::chrono::steady_clock::now();
        ATmega::FillDevicesFrom(triggers, platform, row.sysfs_dir, row.dev_prefix);
        EXPECT_TRUE(triggers.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    }
}

// Ports without a board cost a second each: a halt ends the wait for the
// port being asked, leaves it as it was found, and asks no further port.
TEST_F(AtmegaDiscoveryTest, HaltEndsTheWaitAndAsksNoFurtherPort) {
    Pty first, second;
    ports.List(first);
    ports.List(second);
    const termios first_before = SlaveSettings(first);
    const termios second_before = SlaveSettings(second);
    auto first_enquiry = AnswerEnquiry(first, "");
    auto second_enquiry = AnswerEnquiry(second, "");
    // Halts the platform 300 ms into discovery, from another thread.
    auto halt = std::async(std::launch::async, [this] {
        std::this_thread::sleep_for(300ms);
        platform.Halt();
    });

    const auto began = std::chrono::steady_clock::now();
    Discover();
    const auto took = std::chrono::steady_clock::now() - began;
    halt.get();

    // Two silent ports would keep discovery about two seconds. At least 300 ms shows it ran until
    // the halt; under 800 ms shows the halt cut the wait short.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 800ms) << "the wait of the port being asked ends with the halt";
    EXPECT_TRUE(triggers.empty());
    // Exactly one board-side thread saw the enquiry; the other's result comes back empty only
    // after its five-second read ends.
    EXPECT_EQ(first_enquiry.get() + second_enquiry.get(), "\x05") << "one port asked, the other not";
    ExpectSameSettings(first_before, SlaveSettings(first));
    ExpectSameSettings(second_before, SlaveSettings(second));
}

// Runs the handshake in a forked child that has made a session of its own, so the test process's
// terminal plays no part.
TEST(AtmegaHandShakeTest, DoesNotMakeThePortTheControllingTerminal) {
    // A daemon leads its own session and has no terminal; opening a port
    // must not give it one, or an unplugged board would hang it up.
    Pty pty;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setsid leaves the child without a controlling terminal; if it fails, the exit status is
        // 2, which does not pass as success.
        if (setsid() < 0) _exit(2);
        ATmega::HandShake(pty.slave_path());
        // Opening /dev/tty succeeds only when the process has a controlling terminal, so exit 0
        // means the handshake gave it none. _exit skips the exit handlers the child copied from
        // the test process.
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        _exit(tty < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the port became the controlling terminal";
}
