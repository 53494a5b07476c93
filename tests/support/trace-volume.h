#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tmpfs-mount.h"

namespace kelvora::test {

// Inside the private namespace of RerunInNamespace: a tmpfs of `size` (as
// mount takes it, "64m") at /tmp/volume holds the trace root, so a test can
// fill the volume for real. It is the daemon's folder, as /var/kelvora is:
// the settings point there, so the day's folders are made on it. The namespace's own /tmp holds it; both vanish
// with the namespace.
class TraceVolume {
public:
    explicit TraceVolume(const std::string& size);
    TraceVolume(const TraceVolume&) = delete;
    TraceVolume& operator=(const TraceVolume&) = delete;

    std::uintmax_t Available() const;

    static constexpr const char* kPath = "/tmp/volume";

private:
    std::unique_ptr<TmpfsMount> mount;
};

}  // namespace kelvora::test
