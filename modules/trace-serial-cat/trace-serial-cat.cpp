#include <spdlog/spdlog.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cat.h"
#include "client-words.h"
#include "destinations.h"
#include "filesystem.h"
#include "relay-ports.h"
#include "serial-line.h"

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

}  // namespace

Cat::Cat(const std::string& name, const PortClaims* claims, const std::string& relay_port)
    : TraceSerialInterface(name),
      claims(claims),
      relay_port(relay_port.empty() ? RelayPorts::Choose({name}).at(name) : relay_port),
      speed("115200") {}

Cat::~Cat() = default;

std::list<std::string> Cat::GetDevices() { return GetDevicesFrom(kPciDir, kUsbDir, kDevPrefix); }

void Cat::FillDevices(std::map<std::string, TraceInterface*>& devices) {
    FillDevicesFrom(devices, kPciDir, kUsbDir, kDevPrefix);
}

void Cat::FillDevices(std::map<std::string, TraceInterface*>& devices, const PortClaims& claims) {
    FillDevicesFrom(devices, kPciDir, kUsbDir, kDevPrefix, &claims);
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
                          const std::string& usb_dir, const std::string& dev_prefix, const PortClaims* claims) {
    const auto names = GetDevicesFrom(pci_dir, usb_dir, dev_prefix);
    // Relay ports are chosen over all ports at once, so no two share one.
    const auto relay_ports = RelayPorts::Choose(names);
    // Devices live as long as the process; the map does not own them.
    for (const auto& name : names) devices[name] = new Cat(name, claims, relay_ports.at(name));
}

std::string Cat::DeviceNode() const { return kDevPrefix + GetInterfaceName(); }

bool Cat::Claimed() const { return claims && claims->IsClaimed(DeviceNode()); }

// A trigger board's port is the board's, not a recording that failed.
bool Cat::IsSetUp() const { return !Claimed(); }

std::string Cat::PreparePort(const char* program) const {
    if (Claimed()) return FailureReply(EBUSY, program);
    if (const int e = SerialLine::SetRaw(DeviceNode(), GetSpeed()); e != 0) return FailureReply(e, program);
    return "";
}

std::string Cat::StartLog() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    if (std::string refused = PreparePort("cat"); !refused.empty()) return refused;
    const std::string node = DeviceNode();
    const char* const argv[] = {"cat", node.c_str(), nullptr};
    return StartTextCapture(argv);
}

std::string Cat::StartPcapng() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    // The relay is what reads the port.
    if (std::string refused = PreparePort("serial2udp"); !refused.empty()) return refused;
    int error = 0;
    const std::string logpath = NewToolLogPath(error);
    if (logpath.empty()) return FailureReply(error, "dumpcap");
    const std::string& port = relay_port;
    // Only the relay's datagrams: other loopback traffic on the same port
    // number (TCP, answers from it) stays out of the recording.
    const std::string filter = "udp and src host 127.0.0.1 and dst host 127.0.0.1 and dst port " + port;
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
    // stty takes options in the same place ("raw", "-echo"): only a rate
    // may reach it, and never on a port that another device holds.
    if (!ClientWords::IsSpeed(new_speed)) return FailureReply(EINVAL, "stty");
    if (Claimed()) return FailureReply(EBUSY, "stty");
    // Every start sets the port to the device's speed, and a recording port
    // has it: an unchanged speed needs no stty on a live line.
    if (new_speed == GetSpeed()) return OkReply();
    const std::string node = DeviceNode();
    const char* const argv[] = {"stty", "-F", node.c_str(), new_speed.c_str(), nullptr};
    if (const int rc = RunHelper("stty", argv); rc != 0) return FailureReply(rc, "stty");
    std::lock_guard<std::mutex> lock(speed_mutex);
    speed = new_speed;
    return OkReply();
}

std::string Cat::GetSpeed() const {
    std::lock_guard<std::mutex> lock(speed_mutex);
    return speed;
}
