#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test-support.h"

namespace kelvora::test {

// The appliance's hardware and volumes, faked inside the private mount and
// network namespace of the running test: tmpfs volumes for the trace and log
// directories and for the runtime folder /run, a CAN interface and an
// Ethernet port in sysfs, and USB serial ports played by pseudo-terminals
// (ttyUSB0 a plain port, ttyUSB1 a trigger board, and any more the options
// name). Everything vanishes with the namespace.
class FakeMachine {
public:
    struct Options {
        bool net_class = true;     // without it, /sys/class/net is missing
        bool log_writable = true;  // without it, the daemon log cannot be opened
        // USB serial ports besides ttyUSB0 and ttyUSB1, each played by a
        // pseudo-terminal. A tmpfs directory lists its newest entry first:
        // discovery meets these in reverse order, then ttyUSB1 and ttyUSB0.
        std::vector<std::string> more_usb_ports;
    };

    explicit FakeMachine(const Options& options);
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    Pty& serial() { return *serial_port; }
    Pty& board() { return *board_port; }
    // One of the ports of Options::more_usb_ports.
    Pty& port(const std::string& name) { return *more_ports.at(name); }

    // One UDP broadcast carrying `payload` from the peer into the Ethernet port.
    void SendOnEthernet(const std::string& payload);

    static constexpr const char* kEthernetPort = "e1a0";

private:
    void SetUpVolumes(bool log_writable);
    void SetUpNetwork();
    void SetUpSysfs(const Options& options);
    void SetUpDev(const Options& options);

    std::unique_ptr<Pty> serial_port;
    std::unique_ptr<Pty> board_port;
    std::map<std::string, std::unique_ptr<Pty>> more_ports;
};

}  // namespace kelvora::test
