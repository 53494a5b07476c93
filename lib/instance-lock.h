#pragma once

#include <string>

#include "export.h"

// One daemon at a time: an exclusive lock on a file, held while the object
// lives. The kernel drops it when the holder dies, however it dies; the
// descriptor is closed on exec, so no program the holder started keeps it.
// The file names the holder's pid for the daemon that is refused. Missing
// folders of its path are made with mode 0755. On a volume that takes no
// new file (read-only, no inode left) where the file or its folder is
// missing, the nearest existing folder of its path is locked instead.
class KELVORA_API InstanceLock {
public:
    // Throws std::runtime_error with a line for the user when another
    // process holds the lock or the file cannot be opened.
    explicit InstanceLock(const std::string& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd = -1;
};
