#pragma once

#include <list>
#include <map>
#include <mutex>
#include <string>

#include "trace-can-interface.h"

// This source is built twice: with KELVORA_BUILD_CANTRACE the class is
// CANTrace and records through can-trace instead of ascdump.
#ifdef KELVORA_BUILD_CANTRACE
#define KELVORA_CAN_DEVICE CANTrace
#else
#define KELVORA_CAN_DEVICE ASCDump
#endif

// A CAN FD interface, recorded as ASC text by the capture program or as
// pcapng by dumpcap; its data bit rate is set with ip.
class KELVORA_API KELVORA_CAN_DEVICE : public TraceCANInterface {
public:
    // `name` is the OS interface name; the label counts from 1 (can0 is can01).
    explicit KELVORA_CAN_DEVICE(const std::string& name);
    ~KELVORA_CAN_DEVICE() override;

    // Names of the network interfaces of link type 280 (CAN).
    static std::list<std::string> GetDevices();
    // Adds one device per CAN interface under its OS name.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices);
    // The same over another sysfs root (ending in "/"); tests use fixtures.
    static std::list<std::string> GetDevicesIn(const std::string& sysfs_root);
    static void FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& sysfs_root);

    std::string StartAsc() override;
    std::string StartPcapng() override;
    std::string SetSpeed(const std::string& speed) override;
    std::string GetSpeed() const override;

private:
    bool LinkIsSet() const;

    mutable std::mutex speed_mutex;
    std::string speed = "2000000";
    // False once a failed change could not bring the link back up with its
    // old rate: the link no longer carries `speed`, even while recording.
    bool link_set = true;
};
