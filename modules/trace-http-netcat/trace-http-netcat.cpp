#include <spdlog/spdlog.h>

#include <cerrno>

#include "client-words.h"
#include "destinations.h"
#include "filesystem.h"
#include "netcat.h"

namespace {

constexpr char kPcapngError[] = "[{}]StartPcapng ... done with error";

// The peer goes onto nc's command line and into the capture filter: only an
// address and a port may, never an option or filter words.
bool ValidPeer(const std::string& address, const std::string& port) {
    return ClientWords::IsAddress(address) && ClientWords::IsPort(port);
}

}  // namespace

Netcat::Netcat(const std::string& name) : TraceHTTPInterface(name) {}

Netcat::~Netcat() = default;

std::list<std::string> Netcat::GetDevices() {
    return {"dev0", "dev1", "dev2", "dev3", "dev4", "dev5", "dev6", "dev7", "dev8", "dev9"};
}

void Netcat::FillDevices(std::map<std::string, TraceInterface*>& devices) {
    // Devices live as long as the process; the map does not own them.
    for (const auto& name : GetDevices()) devices[name] = new Netcat(name);
}

// A slot without a peer is one nobody has set up: nothing to record yet.
bool Netcat::IsSetUp() const { return ValidPeer(GetAddress(), GetPort()); }

std::string Netcat::StartRaw() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    const std::string address = GetAddress(), peer_port = GetPort();
    if (!ValidPeer(address, peer_port)) return FailureReply(EINVAL, "nc");
    const char* const argv[] = {"nc", address.c_str(), peer_port.c_str(), nullptr};
    return StartTextCapture(argv);
}

std::string Netcat::StartPcapng() {
    if (IsTracing()) return Reply("1", "Device is already started !");
    const std::string address = GetAddress(), peer_port = GetPort();
    if (!ValidPeer(address, peer_port)) return FailureReply(EINVAL, "nc");
    int error = 0;
    const std::string logpath = NewToolLogPath(error);
    if (logpath.empty()) return FailureReply(error, "dumpcap");
    const std::string filter = "src host " + address + " and port " + peer_port;
    const char* const dumpcap_argv[] = {"dumpcap",       "-q",   "-g", "-i", "http-1", "-f", filter.c_str(), "-w",
                                        logpath.c_str(), nullptr};
    if (const int e = StartFileCapture(dumpcap_argv); e < 0) return FailureReply(-e, "dumpcap");

    // The reply tells how nc started; a rights failure shows only in the log.
    if (Filesystem::ChangeRights(logpath) != 0)
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), spdlog::string_view_t(kPcapngError));

    const char* const nc_argv[] = {"nc", address.c_str(), peer_port.c_str(), nullptr};
    if (const int e = ExecBackgroundCMD("nc", nc_argv); e != 0) {
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), spdlog::string_view_t(kPcapngError));
        return FailureReply(-e, "nc");
    }
    return OkReply();
}

// The empty text means "not set": a platform saved before a peer was given
// takes it away again. A start refuses a peer that is not set.
std::string Netcat::SetAddress(const std::string& value) {
    if (!value.empty() && !ClientWords::IsAddress(value)) return FailureReply(EINVAL, "nc");
    std::lock_guard<std::mutex> lock(peer_mutex);
    ip_address = value;
    return OkReply();
}

std::string Netcat::GetAddress() const {
    std::lock_guard<std::mutex> lock(peer_mutex);
    return ip_address;
}

std::string Netcat::SetPort(const std::string& value) {
    if (!value.empty() && !ClientWords::IsPort(value)) return FailureReply(EINVAL, "nc");
    std::lock_guard<std::mutex> lock(peer_mutex);
    port = value;
    return OkReply();
}

std::string Netcat::GetPort() const {
    std::lock_guard<std::mutex> lock(peer_mutex);
    return port;
}
