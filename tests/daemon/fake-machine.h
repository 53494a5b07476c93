#pragma once

#include <memory>
#include <string>

#include "test-support.h"

namespace kelvora::test {

// The appliance's hardware and volumes, faked inside the private mount and
// network namespace of the running test: tmpfs volumes for the trace and log
// directories, a CAN interface and an Ethernet port in sysfs, and two USB
// serial ports played by pseudo-terminals (ttyUSB0 a plain port, ttyUSB1 a
// trigger board). Everything vanishes with the namespace.
class FakeMachine {
public:
    struct Options {
        bool net_class = true;     // without it, /sys/class/net is missing
        bool log_writable = true;  // without it, the daemon log cannot be opened
    };

    explicit FakeMachine(const Options& options);
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    Pty& serial() { return *serial_port; }
    Pty& board() { return *board_port; }

    // One UDP broadcast carrying `payload` from the peer into the Ethernet port.
    void SendOnEthernet(const std::string& payload);

    static constexpr const char* kEthernetPort = "e1a0";

private:
    void SetUpVolumes(bool log_writable);
    void SetUpNetwork();
    void SetUpSysfs(bool net_class);
    void SetUpDev();

    std::unique_ptr<Pty> serial_port;
    std::unique_ptr<Pty> board_port;
};

}  // namespace kelvora::test
