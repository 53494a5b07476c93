#include "dumpcap.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "destinations.h"
#include "filesystem.h"

namespace {

std::string ErrorText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

std::string Failure(int code, const std::string& program) {
    return Reply(std::to_string(code), program + " - " + ErrorText(code));
}

}  // namespace

Dumpcap::Dumpcap(const std::string& name) : TraceEthernetInterface(name) {}

Dumpcap::~Dumpcap() = default;

std::list<std::string> Dumpcap::GetDevices() { return GetDevicesIn("/sys/"); }

std::list<std::string> Dumpcap::GetDevicesIn(const std::string& sysfs_root) {
    std::list<std::string> ports;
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
    // The root first: the day's folder is made inside it.
    std::filesystem::create_directory(TRACE_DESTINATION);
    RegenerateLogFilename();
    // dumpcap truncates an existing file: a restart within the same second
    // waits for a name of its own rather than overwrite the last capture.
    for (int pauses = 0; std::filesystem::exists(TRACE_DESTINATION + GetLogFilename()); ++pauses) {
        if (pauses == 20) return Failure(EEXIST, "dumpcap");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RegenerateLogFilename();
    }
    const std::string logpath = TRACE_DESTINATION + GetLogFilename();
    const std::string interface = GetInterfaceName();
    const char* const argv[] = {"dumpcap", "-q", "-g", "-i", interface.c_str(), "-w", logpath.c_str(), nullptr};
    const int fd = ExecCMD("dumpcap", argv);
    if (fd < 0) return Failure(-fd, "dumpcap");
    close(fd);  // dumpcap writes the file itself
    if (const int rc = Filesystem::ChangeRights(logpath); rc != 0) {
        return Reply(std::to_string(rc), "chmod - " + ErrorText(rc));
    }
    return OkReply();
}

std::string Dumpcap::ChangeLog() {
    auto document = DataInterface::GetInstance();
    document->Set("log_filename", GetLogFilename());
    Stop();
    TraceEthernetInterface::Start();
    document->Set("return", "0");
    document->Set("status", "OK");
    return document->Dump();
}
