#include "instance-lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

std::string HolderOf(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
    holder.erase(holder.find_last_not_of("\n") + 1);
    return holder.empty() || holder.find_first_not_of("0123456789") != std::string::npos ? "" : holder;
}

// The volume takes no new file: read-only, not ours, or no inode left.
bool Refused(int error) { return error == EROFS || error == EACCES || error == ENOSPC; }

// Makes `folder` and its missing parents with mode 0755 (the umask may only
// narrow it): the holder's pid is for everyone to read, the folder for no
// one else to change. 0, or the error of the folder that could not be made.
int MakeFolders(const std::filesystem::path& folder) {
    if (folder.empty() || mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) return 0;
    if (errno != ENOENT || !folder.has_relative_path()) return errno;
    const int parent = MakeFolders(folder.parent_path());
    if (parent != 0) return parent;
    return mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
}

// The nearest folder of `path` that exists, walking up its parents.
std::string NearestFolder(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code unknown;
    while (folder.has_relative_path() && !std::filesystem::exists(folder, unknown)) folder = folder.parent_path();
    return folder.empty() ? "." : folder.string();
}

}  // namespace

InstanceLock::InstanceLock(const std::string& path) {
    const int folder_error = MakeFolders(std::filesystem::path(path).parent_path());
    // Read-only: a file held open for writing would keep the volume from
    // being remounted read-only. A volume that is read-only already still
    // lets a file that is there be locked.
    fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    const int create_error = errno;
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A volume that takes no file where the lock file or its folder was
    // never made: the nearest folder of the path that exists is locked
    // instead, so the daemon still serves. That is the same object for
    // every daemon only while the volume stays so: the daemon's lock is in
    // the runtime folder, which every boot makes writable before any
    // service starts, and a lock file made there stays until the next boot.
    if (fd < 0 && (Refused(create_error) || Refused(folder_error))) {
        fd = open(NearestFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) errno = create_error;
    }
    if (fd < 0) throw std::runtime_error("cannot open the daemon lock " + path + ": " + std::strerror(errno));
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        const int err = errno;
        const std::string holder = err == EWOULDBLOCK ? HolderOf(fd) : "";
        close(fd);
        if (err != EWOULDBLOCK)
            throw std::runtime_error("cannot lock the daemon lock " + path + ": " + std::strerror(err));
        throw std::runtime_error(holder.empty() ? "another daemon is running"
                                                : "another daemon is running (pid " + holder + ")");
    }
    // The id as /proc (and ps) counts it, which in a pid namespace of the
    // daemon's own differs from getpid(). Only informative, and written
    // through a descriptor of its own that is closed at once.
    std::error_code error;
    std::string pid = std::filesystem::read_symlink("/proc/self", error).string();
    if (error) pid = std::to_string(getpid());
    pid += "\n";
    const int out = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) return;
    if (write(out, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        // Cut short: the refused daemon names no pid.
    }
    close(out);
}

InstanceLock::~InstanceLock() { close(fd); }
