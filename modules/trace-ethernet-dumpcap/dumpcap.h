#pragma once

#include <list>
#include <map>
#include <string>

#include "trace-ethernet-interface.h"

// An Ethernet port named "e1..." that has no IPv4 address, recorded as
// pcapng by dumpcap.
class KELVORA_API Dumpcap : public TraceEthernetInterface {
public:
    explicit Dumpcap(const std::string& name);
    ~Dumpcap() override;

    // Ethernet interfaces whose name begins with "e1" and that carry no IPv4 address.
    static std::list<std::string> GetDevices();
    // Adds one device per such port under its name.
    static void FillDevices(std::map<std::string, TraceInterface*>& devices);
    // The same over another sysfs root (ending in "/"); tests use fixtures.
    static std::list<std::string> GetDevicesIn(const std::string& sysfs_root);
    static void FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& sysfs_root);

    std::string StartPcapng() override;
    // dumpcap cannot switch files: a new capture goes on in a new file.
    std::string ChangeLog() override;
};
