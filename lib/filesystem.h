#pragma once

#include <chrono>
#include <list>
#include <string>

#include "export.h"

// Static file-system and network queries shared by the core and the plug-ins.
class KELVORA_API Filesystem {
public:
    // Today's folder under the trace root: local "%Y%m%d" followed by "/".
    static std::string GetDateFolder();
    // First IPv4 address of `ifname` in dotted form, or "IP NOT DETECTED".
    static std::string GetIPAddress(const std::string& ifname);
    // Runs a short program (5-second limit) and returns its exit code; ETIME
    // when it was killed at the limit.
    static int GetCMDReturnCode(const char* file, const char* const* argv);
    // The same for `argv[0]`, ended at once, with every program it started,
    // when `cancel_fd` turns readable, and not started when it is already:
    // ECANCELED. With a `grace`, it runs all the same and ends at most that
    // long after `cancel_fd` turned readable.
    static int GetCMDReturnCode(const char* const* argv, int cancel_fd, std::chrono::milliseconds grace = {});
    // Makes an existing file readable by others; -100 when it never appeared.
    static int ChangeRights(const std::string& path);
    // Devices of "/sys/class/<cls>" whose "type" file holds `type`.
    static std::list<std::string> GetDeviceList(const std::string& cls, const std::string& type);
    // Entry names of `dir` that begin with `prefix`; empty when `dir` is missing.
    static std::list<std::string> ListFiles(const std::string& dir, const std::string& prefix);

    // Same as GetDeviceList, below another sysfs root (tests use fixtures).
    static std::list<std::string> GetDeviceListIn(const std::string& sysfs_root, const std::string& cls,
                                                  const std::string& type);
};
