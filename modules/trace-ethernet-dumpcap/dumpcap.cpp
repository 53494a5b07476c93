/*
 * Finds the Ethernet ports to record and starts or rotates their pcapng captures with dumpcap.
 * Discovery reads the net class under a sysfs root for link type 1 and keeps ports named "e1..."
 * whose address is not detected. The Fill functions add one newly allocated Dumpcap per port to
 * the caller's map. A start refuses a device that is already tracing, then gets a new log path,
 * starts dumpcap on it and changes the file's rights.
 */
#include "dumpcap.h"

#include <cerrno>

#include "destinations.h"
#include "filesystem.h"

namespace {}  // namespace

Dumpcap::Dumpcap(const std::string& name) : TraceEthernetInterface(name) {}

Dumpcap::~Dumpcap() = default;

std::list<std::string> Dumpcap::GetDevices() { return GetDevicesIn("/sys/"); }

std::list<std::string> Dumpcap::GetDevicesIn(const std::string& sysfs_root) {
    std::list<std::string> ports;
    // Link type 1 is the sysfs type for Ethernet. Only the names come from the given root: the
    // address check takes the bare name.
    for (auto& name : Filesystem::GetDeviceListIn(sysfs_root, "net", "1")) {
        // A port with an address serves the appliance's own network.
        if (name.compare(0, 2, "e1") == 0 && Filesystem::GetIPAddress(name) == "IP NOT DETECTED")
            ports.push_back(std::move(name));
    }
    return ports;
}

void Dumpcap::FillDevices(std::map<std::string, TraceInterface*>& devices) { FillDevicesFrom(devices, "/sys/"); }

void Dumpcap::FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& sysfs_root) {
    for (const auto& name : GetDevicesIn(sysfs_root)) devices[name] = new Dumpcap(name);
}

std::string Dumpcap::StartPcapng() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    int error = 0;
    const std::string logpath = NewToolLogPath(error);
    if (logpath.empty()) return FailureReply(error, "dumpcap");
    const std::string interface = GetInterfaceName();
    const char* const argv[] = {"dumpcap", "-q", "-g", "-i", interface.c_str(), "-w", logpath.c_str(), nullptr};
    // StartFileCapture reports failure as a negative errno, which is negated for the reply.
    if (const int e = StartFileCapture(argv); e < 0) return FailureReply(-e, "dumpcap");
    if (const int rc = Filesystem::ChangeRights(logpath); rc != 0) {
        return FailureReply(rc, "chmod");
    }
    return OkReply();
}

std::string Dumpcap::ChangeLog() {
    auto document = DataInterface::GetInstance();
    document->Set("log_filename", GetLogFilename());
    // A running capture is rotated to a new file. An idle device starts a capture instead, and a
    // failed start's reply is returned unchanged, without the OK fields.
    if (IsTracing()) {
        if (const int error = RotateFileCapture(); error != 0) return FailureReply(error, "dumpcap");
    } else {
        // A capture that could not start is no new log.
        if (const std::string started = TraceEthernetInterface::Start(); !ReplySucceeded(started)) return started;
    }
    document->Set("return", "0");
    document->Set("status", "OK");
    return document->Dump();
}
