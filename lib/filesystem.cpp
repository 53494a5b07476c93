/*
 * Wraps system calls and folder reads behind Filesystem: interface addresses from getifaddrs, exit
 * codes of short programs run through utility::process, a wait for a capture file before chmod,
 * and name listings of /sys/class and of plain folders.
 */
#include "filesystem.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utility.h"

namespace fs = std::filesystem;

std::string Filesystem::GetDateFolder() { return utility::time::LocalTime(std::time(nullptr), "%Y%m%d") + "/"; }

std::string Filesystem::GetIPAddress(const std::string& ifname) {
    std::string answer = "IP NOT DETECTED";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return answer;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address are skipped; only the first AF_INET entry of the interface is
        // tried.
        if (entry->ifa_addr == nullptr || ifname != entry->ifa_name || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            answer = host;
        // That first IPv4 entry ends the search even when getnameinfo fails, which leaves the
        // fallback text.
        break;
    }
    freeifaddrs(list);
    return answer;
}

int Filesystem::GetCMDReturnCode(const char* file, const char* const* argv) {
    const ProcessResult result = utility::process::ProcessExec(file, argv, 5);
    // The caller wants only the exit code, so the result's descriptor is closed here rather than
    // left open.
    if (result.fd >= 0) close(result.fd);
    return result.exitCode;
}

int Filesystem::GetCMDReturnCode(const char* const* argv, int cancel_fd, std::chrono::milliseconds grace) {
    std::vector<std::string> words;
    for (const char* const* word = argv; *word != nullptr; ++word) words.emplace_back(*word);
    const ProcessResult result = utility::process::ProcessExecDiscardingOutput(words, 5, cancel_fd, grace);
    if (result.fd >= 0) close(result.fd);
    return result.exitCode;
}

int Filesystem::ChangeRights(const std::string& path) {
    // dumpcap creates its file a moment after it starts: wait about a second.
    for (int pauses = 0; !fs::exists(fs::status(path)) && pauses < 100; ++pauses) {
        timespec left{0, 10000000L};
        while (nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
    }
    // -100 lies outside the exit codes, so a file that never appeared is told apart from chmod
    // failing.
    if (!fs::exists(fs::status(path))) return -100;
    const char* const argv[] = {"chmod", "o+r", path.c_str(), nullptr};
    return GetCMDReturnCode("chmod", argv);
}

std::list<std::string> Filesystem::GetDeviceList(const std::string& cls, const std::string& type) {
    return GetDeviceListIn("/sys/", cls, type);
}

std::list<std::string> Filesystem::GetDeviceListIn(const std::string& sysfs_root, const std::string& cls,
                                                   const std::string& type) {
    std::list<std::string> devices;
    // A missing class folder makes this directory_iterator throw filesystem_error to the caller.
    for (const auto& entry : fs::directory_iterator(sysfs_root + "class/" + cls)) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        std::ifstream file(entry.path() / "type");
        std::string word;
        // Only the first word of the type file is compared, so its trailing newline does not
        // matter.
        if (file >> word && word == type) devices.push_back(entry.path().filename().string());
    }
    return devices;
}

std::list<std::string> Filesystem::ListFiles(const std::string& dir, const std::string& prefix) {
    std::list<std::string> names;
    if (!fs::exists(fs::status(dir))) return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // An empty prefix matches every name.
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(std::move(name));
    }
    return names;
}
