#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "export.h"
#include "trace-serial-interface.h"

// A serial port: recorded as plain text by cat, or as pcapng by dumpcap on
// the loopback interface while serial2udp relays the port to UDP there.
class KELVORA_API Cat : public TraceSerialInterface {
public:
    explicit Cat(const std::string& name);
    ~Cat() override;

    // Names of the PCI and USB serial ports.
    static std::list<std::string> GetDevices();
    // Adds one device per serial port to `devices`, under its port name.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices);

    // GetDevices and FillDevices over other sysfs directories and another
    // device node prefix (tests use fixtures).
    static std::list<std::string> GetDevicesFrom(const std::string& pci_dir, const std::string& usb_dir,
                                                 const std::string& dev_prefix);
    static void FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& pci_dir,
                                const std::string& usb_dir, const std::string& dev_prefix);

    std::string StartLog() override;
    std::string StartPcapng() override;
    std::string SetSpeed(const std::string& speed) override;
    std::string GetSpeed() const override;

private:
    std::string DeviceNode() const;

    mutable std::mutex speed_mutex;
    std::string speed;
};
