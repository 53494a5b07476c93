#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ascdump.h"
#include "client-words.h"
#include "destinations.h"
#include "filesystem.h"

#ifdef KELVORA_BUILD_CANTRACE
#define KELVORA_CAN_PROGRAM "can-trace"
#else
#define KELVORA_CAN_PROGRAM "ascdump"
#endif

namespace {

// Prefix, then the number that follows it plus one, at least two digits.
// The number is added in decimal text, so no length of it overflows; a name
// without a digit keeps its own name as label.
std::string DisplayName(const std::string& name) {
    const size_t first = name.find_first_of("0123456789");
    if (first == std::string::npos) return name;
    size_t end = first;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    std::string number = name.substr(first, end - first);
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    auto digit = number.rbegin();
    for (; digit != number.rend() && *digit == '9'; ++digit) *digit = '0';
    if (digit == number.rend()) {
        number.insert(number.begin(), '1');
    } else {
        ++*digit;
    }
    if (number.size() < 2) number.insert(number.begin(), 2 - number.size(), '0');
    return name.substr(0, first) + number;
}

}  // namespace

KELVORA_CAN_DEVICE::KELVORA_CAN_DEVICE(const std::string& name) : TraceCANInterface(name) {
    SetName(DisplayName(name));
}

KELVORA_CAN_DEVICE::~KELVORA_CAN_DEVICE() = default;

std::list<std::string> KELVORA_CAN_DEVICE::GetDevices() { return Filesystem::GetDeviceList("net", "280"); }

std::list<std::string> KELVORA_CAN_DEVICE::GetDevicesIn(const std::string& sysfs_root) {
    return Filesystem::GetDeviceListIn(sysfs_root, "net", "280");
}

void KELVORA_CAN_DEVICE::FillDevices(std::map<std::string, TraceInterface*>& devices) {
    for (const auto& name : GetDevices()) devices[name] = new KELVORA_CAN_DEVICE(name);
}

void KELVORA_CAN_DEVICE::FillDevicesFrom(std::map<std::string, TraceInterface*>& devices,
                                         const std::string& sysfs_root) {
    for (const auto& name : GetDevicesIn(sysfs_root)) devices[name] = new KELVORA_CAN_DEVICE(name);
}

std::string KELVORA_CAN_DEVICE::StartAsc() {
    const std::string interface = GetInterfaceName();
    const char* const argv[] = {KELVORA_CAN_PROGRAM, interface.c_str(), nullptr};
    return StartTextCapture(argv);
}

std::string KELVORA_CAN_DEVICE::StartPcapng() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    int error = 0;
    const std::string logpath = NewToolLogPath(error);
    if (logpath.empty()) return FailureReply(error, "dumpcap");
    const std::string interface = GetInterfaceName();
    const char* const argv[] = {"dumpcap", "-q", "-g", "-i", interface.c_str(), "-w", logpath.c_str(), nullptr};
    if (const int e = StartFileCapture(argv); e < 0) return FailureReply(-e, "dumpcap");
    if (const int rc = Filesystem::ChangeRights(logpath); rc != 0) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "[{}]StartPcapng ... done with error");
        return FailureReply(rc, "chmod");
    }
    return OkReply();
}

std::string KELVORA_CAN_DEVICE::SetSpeed(const std::string& new_speed) {
    // ip refuses anything but a 32-bit rate in the second step, after the
    // first has taken the interface down: such a value must not reach it.
    if (!ClientWords::IsSpeed(new_speed)) return FailureReply(EINVAL, "ip");
    const std::string old_speed = GetSpeed();
    // Setting the rate takes the link down: frames on the bus meanwhile are
    // lost. So a recording's unchanged rate leaves the link alone; an idle
    // device sets it again, as its link may have gone down (an adapter
    // plugged again) and a start must find it up.
    if (new_speed == old_speed && IsTracing() && LinkIsSet()) return OkReply();
    const std::string interface = GetInterfaceName();
    const auto setup = [&interface](const std::string& rate) {
        return std::vector<const char*>{"ip",          "link",   "set",      interface.c_str(), "type", "can",
                                        "bitrate",     "500000", "dbitrate", rate.c_str(),      "fd",   "on",
                                        "listen-only", "on",     nullptr};
    };
    const std::vector<const char*> down{"ip", "link", "set", "down", interface.c_str(), nullptr};
    const std::vector<const char*> up{"ip", "link", "set", "up", interface.c_str(), nullptr};
    const std::vector<const char*> steps[] = {down, setup(new_speed), up};
    // A stopping daemon leaves the link alone. Should the stop come just
    // after this, the down step does not start, and the steps below only
    // set the rate the link has and bring up a link that is up.
    if (DaemonStopping()) return FailureReply(ECANCELED, "ip");
    for (const auto& step : steps) {
        if (const int code = RunHelper("ip", step.data()); code != 0) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "[{}]\tcalling ... done with error");
            // Once the down step has begun the link may be down, whatever
            // the step answered (one that a stop cut may have done its
            // work): back to the old rate, and up again also when that rate
            // is refused, as the link still holds a rate it ran with. A
            // stop of the daemon does not skip this (the next daemon would
            // find the bus unrecorded). The reply stays the failure.
            const bool rate_back = RunRestoringHelper("ip", setup(old_speed).data()) == 0;
            const bool up_again = RunRestoringHelper("ip", up.data()) == 0;
            std::lock_guard<std::mutex> lock(speed_mutex);
            link_set = rate_back && up_again;
            return FailureReply(code, "ip");
        }
    }
    std::lock_guard<std::mutex> lock(speed_mutex);
    speed = new_speed;
    link_set = true;
    return OkReply();
}

bool KELVORA_CAN_DEVICE::LinkIsSet() const {
    std::lock_guard<std::mutex> lock(speed_mutex);
    return link_set;
}

std::string KELVORA_CAN_DEVICE::GetSpeed() const {
    std::lock_guard<std::mutex> lock(speed_mutex);
    return speed;
}
