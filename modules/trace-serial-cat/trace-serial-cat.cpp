#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cat.h"
#include "destinations.h"
#include "filesystem.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPciDir[] = "/sys/bus/pci/drivers/serial";
constexpr char kUsbDir[] = "/sys/bus/usb-serial/devices";
constexpr char kDevPrefix[] = "/dev/";
constexpr char kPcapngError[] = "[{}]StartPcapng ... done with error";

// File names of the entries of `dir`; nothing when it is missing or unreadable,
// so one bad sysfs source never ends the daemon's start-up.
std::list<std::string> EntryNames(const fs::path& dir, bool directories_only) {
    std::list<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        if (directories_only && !it->is_directory(kind_ec)) continue;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// "333" followed by the digits of the port's name: one UDP port per serial port.
std::string RelayPort(const std::string& name) {
    std::string port = "333";
    for (const char c : name)
        if (std::isdigit(static_cast<unsigned char>(c))) port += c;
    return port;
}

}  // namespace

Cat::Cat(const std::string& name) : TraceSerialInterface(name), speed("115200") {}

Cat::~Cat() = default;

std::list<std::string> Cat::GetDevices() { return GetDevicesFrom(kPciDir, kUsbDir, kDevPrefix); }

void Cat::FillDevices(std::map<std::string, TraceInterface*>& devices) {
    FillDevicesFrom(devices, kPciDir, kUsbDir, kDevPrefix);
}

std::list<std::string> Cat::GetDevicesFrom(const std::string& pci_dir, const std::string& usb_dir,
                                           const std::string& dev_prefix) {
    std::list<std::string> names;
    for (const auto& driver_entry : EntryNames(pci_dir, true)) {
        const fs::path tty = fs::path(pci_dir) / driver_entry / "tty";
        std::error_code ec;
        if (fs::exists(tty, ec)) names.splice(names.end(), EntryNames(tty, false));
    }
    for (const auto& name : EntryNames(usb_dir, false)) {
        std::error_code ec;
        if (fs::exists(dev_prefix + name, ec)) names.push_back(name);
    }
    return names;
}

void Cat::FillDevicesFrom(std::map<std::string, TraceInterface*>& devices, const std::string& pci_dir,
                          const std::string& usb_dir, const std::string& dev_prefix) {
    // Devices live as long as the process; the map does not own them.
    for (const auto& name : GetDevicesFrom(pci_dir, usb_dir, dev_prefix)) devices[name] = new Cat(name);
}

std::string Cat::DeviceNode() const { return kDevPrefix + GetInterfaceName(); }

std::string Cat::StartLog() {
    const std::string node = DeviceNode();
    const char* const argv[] = {"cat", node.c_str(), nullptr};
    return StartTextCapture(argv);
}

std::string Cat::StartPcapng() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    const std::string logpath = NewToolLogPath();
    if (logpath.empty()) return FailureReply(EEXIST, "dumpcap");
    const std::string port = RelayPort(GetInterfaceName());
    const std::string filter = "src host 127.0.0.1 and port " + port;
    const char* const dumpcap_argv[] = {"dumpcap",       "-q",   "-g", "-i", "lo", "-f", filter.c_str(), "-w",
                                        logpath.c_str(), nullptr};
    if (const int e = StartFileCapture(dumpcap_argv); e < 0) return FailureReply(-e, "dumpcap");

    // The reply tells how the relay started; a rights failure shows only in the log.
    if (Filesystem::ChangeRights(logpath) != 0)
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), spdlog::string_view_t(kPcapngError));

    const std::string node = DeviceNode();
    const char* const relay_argv[] = {"serial2udp", node.c_str(), port.c_str(), nullptr};
    if (const int e = ExecBackgroundCMD("serial2udp", relay_argv); e != 0) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), spdlog::string_view_t(kPcapngError));
        return FailureReply(-e, "serial2udp");
    }
    return OkReply();
}

std::string Cat::SetSpeed(const std::string& new_speed) {
    const std::string node = DeviceNode();
    const char* const argv[] = {"stty", "-F", node.c_str(), new_speed.c_str(), nullptr};
    if (const int rc = Filesystem::GetCMDReturnCode("stty", argv); rc != 0) return FailureReply(rc, "stty");
    std::lock_guard<std::mutex> lock(speed_mutex);
    speed = new_speed;
    return OkReply();
}

std::string Cat::GetSpeed() const {
    std::lock_guard<std::mutex> lock(speed_mutex);
    return speed;
}
