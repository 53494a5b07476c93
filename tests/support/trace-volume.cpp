/*
 * Mounts a private tmpfs on /tmp, then a tmpfs of the given size at kPath, and points the trace
 * and settings paths into it.
 */
#include "trace-volume.h"

#include <filesystem>

#include "destinations.h"
#include "test-support.h"

namespace kelvora::test {

TraceVolume::TraceVolume(const std::string& size) {
    // The fresh /tmp keeps kPath off the machine's own /tmp; 1777 gives it the usual /tmp
    // permissions.
    MountTmpfsKeepingBuild("/tmp", "mode=1777");
    std::filesystem::create_directory(kPath);
    mount = std::make_unique<TmpfsMount>(kPath, size);
    TRACE_DESTINATION = std::string(kPath) + "/trace/";
    SETTINGS_DESTINATION = std::string(kPath) + "/settings";
    std::filesystem::create_directory(TRACE_DESTINATION);
}

// Free bytes left on the volume.
std::uintmax_t TraceVolume::Available() const { return std::filesystem::space(kPath).available; }

}  // namespace kelvora::test
