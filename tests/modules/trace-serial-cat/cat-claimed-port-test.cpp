/*
 * Checks that a serial port claimed by a trigger board stays listed as a trace device but is never
 * driven by trace commands. SetUp lists the board's pseudo-terminal in a port directory and has
 * ATmega::FillDevicesFrom find the board while AnswerEnquiry replies for it. It then adds one Cat
 * for each pseudo-terminal to the traces map that the Platform was built on. The tests send start
 * and set_speed requests to the board port and expect a busy error, an idle device and the line
 * settings the handshake left. One test deletes the board and expects the claim to be released.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include "atmega.h"
#include "board-side.h"
#include "cat.h"
#include "platform.h"
#include "port-directory.h"
#include "test-support.h"

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::Pty;
using kelvora::test::SlaveSettings;
using Json = nlohmann::json;

namespace {

// A trigger board on one pseudo-terminal and a plain serial port on another;
// both ports are also serial trace devices, as the daemon lists them.
class CatClaimedPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The answer is set up before FillDevicesFrom runs; get() later yields the bytes received
        // from the device side, which are checked after discovery.
        auto enquiry = kelvora::test::AnswerEnquiry(board_pty, "\x06");
        const std::string name = ports.List(board_pty);
        ATmega::FillDevicesFrom(triggers, platform, ports.path(), ports.dev_prefix());
        ASSERT_EQ("\x05", enquiry.get());
        // The board must be found under the name that ports.List reported.
        ASSERT_EQ(1u, triggers.count(name));
        // Both Cat devices use platform.Ports(), the registry that the tests query for the board's
        // claim.
        traces[Name(board_pty)] = board_port = new Cat(Name(board_pty), &platform.Ports());
        traces[Name(free_pty)] = free_port = new Cat(Name(free_pty), &platform.Ports());
    }
    void TearDown() override {
        // Boards are deleted before the trace devices; any device still tracing is stopped before
        // it is deleted.
        for (auto& [name, board] : triggers) delete board;
        for (auto& [name, device] : traces) {
            if (device->IsTracing()) device->Stop();
            delete device;
        }
    }
    // Drops the /dev/ prefix, so /dev/pts/3 becomes pts/3, the key used in traces.
    static std::string Name(const Pty& pty) { return pty.slave_path().substr(std::string("/dev/").size()); }

    // The board's line as the handshake left it.
    void ExpectBoardLine() const {
        const termios line = SlaveSettings(board_pty);
        EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
        EXPECT_EQ(line.c_cc[VTIME], 10);
        EXPECT_EQ(line.c_cc[VMIN], 0);
    }

    kelvora::test::TraceRoot root;
    Pty board_pty;
    Pty free_pty{Pty::Mode::AsAfterBoot};
    kelvora::test::PortDirectory ports;
    std::map<std::string, TraceInterface*> traces;
    // Declared after traces, because platform is constructed from it and members initialise in
    // declaration order.
    Platform platform{traces};
    std::map<std::string, TriggerInterface*> triggers;
    Cat* board_port = nullptr;
    Cat* free_port = nullptr;
};

}  // namespace

TEST_F(CatClaimedPortTest, BoardPortIsListedButNeverTouched) {
    const struct {
        const char* format;
        std::unordered_map<std::string, std::string> request;
        std::string program;
    } cases[] = {
        {"log", {{"device_command", "start"}}, "cat"},
        {"log", {{"device_command", "start"}, {"speed", "115200"}}, "cat"},
        {"pcapng", {{"device_command", "start"}}, "serial2udp"},
        {"log", {{"device_command", "set_speed"}, {"value", "115200"}}, "stty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + c.request.at("device_command"));
        // The format is set first because it decides which program a start would run: cat for log,
        // serial2udp for pcapng.
        ASSERT_EQ(ParseReply(board_port->SetExtension(c.format))["return"], "0");
        EXPECT_EQ(ParseReply(board_port->Handler(c.request)),
                  (Json{{"return", "16"}, {"status", c.program + " - Device or resource busy"}}));
        EXPECT_FALSE(board_port->IsTracing());
        ExpectBoardLine();
    }
    // GetSpeed reads 115200, the speed the last two requests named, while ExpectBoardLine shows
    // the line itself still at 9600.
    EXPECT_EQ("115200", board_port->GetSpeed());
    ASSERT_EQ(ParseReply(board_port->SetExtension("log"))["return"], "0");

    // A loaded platform and an appliance-wide start leave the port alone too.
    board_port->Deserialize(R"({"enabled":true,"device_name":"board","extension":"log","speed":"115200"})");
    // The start as a whole reports OK while skipping only the claimed port.
    EXPECT_EQ(ParseReply(platform.Start())["status"], "OK");
    EXPECT_FALSE(board_port->IsTracing());
    EXPECT_TRUE(free_port->IsTracing()) << "the other port records";
    ExpectBoardLine();
    EXPECT_EQ("115200", board_port->GetSpeed());
}

TEST_F(CatClaimedPortTest, PortIsFreeAgainOnceTheBoardIsGone) {
    EXPECT_TRUE(platform.Ports().IsClaimed(board_pty.slave_path()));
    EXPECT_FALSE(platform.Ports().IsClaimed(free_pty.slave_path()));
    // Deleting the board releases its claim; triggers is cleared so that TearDown does not delete
    // the boards again.
    for (auto& [name, board] : triggers) delete board;
    triggers.clear();
    EXPECT_FALSE(platform.Ports().IsClaimed(board_pty.slave_path()));
    // With the claim gone, a speed change goes through to stty and succeeds.
    EXPECT_EQ(ParseReply(board_port->SetSpeed("57600")), (Json{{"return", "0"}, {"status", "OK"}}));
}
