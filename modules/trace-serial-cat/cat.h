#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "export.h"
#include "port-claims.h"
#include "trace-serial-interface.h"

// A serial port: recorded as plain text by cat, or as pcapng by dumpcap on
// the loopback interface while serial2udp relays the port to UDP there.
class KELVORA_API Cat : public TraceSerialInterface {
public:
    // `claims`, when given, names the ports that other devices hold (a
    // trigger board's): such a port is listed but never touched. It must
    // outlive the device. `relay_port` is the UDP port of the pcapng relay;
    // empty: the port's own choice, as if it were the only serial port.
    explicit Cat(const std::string& name, const PortClaims* claims = nullptr, const std::string& relay_port = "");
    ~Cat() override;

    // Names of the PCI and USB serial ports.
    static std::list<std::string> GetDevices();
    // Adds one device per serial port to `devices`, under its port name.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices);
    // The same, keeping off the ports held in `claims`.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices, const PortClaims& claims);

    // GetDevices and FillDevices over other sysfs directories and another
    // device node prefix (tests use fixtures).
    static std::list<std::string> GetDevicesFrom(const std::string& pci_dir, const std::string& usb_dir,
                                                 const std::string& dev_prefix);
    static void FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& pci_dir,
                                const std::string& usb_dir, const std::string& dev_prefix,
                                const PortClaims* claims = nullptr);

    std::string StartLog() override;
    std::string StartPcapng() override;
    std::string SetSpeed(const std::string& speed) override;
    std::string GetSpeed() const override;
    bool IsSetUp() const override;

    // The UDP port of this port's pcapng relay.
    const std::string& GetRelayPort() const { return relay_port; }

private:
    std::string DeviceNode() const;
    bool Claimed() const;
    // Refusal of a start by `program`, or empty when the port may be read;
    // sets the port raw at the device's speed first.
    std::string PreparePort(const char* program) const;

    const PortClaims* const claims;
    const std::string relay_port;

    mutable std::mutex speed_mutex;
    std::string speed;
};
