#include "atomic-file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "staging-folder.h"

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

std::string Folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A folder's entries must reach the disk as well as the files.
std::error_code SyncFolder(const std::string& folder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return LastError();
    std::error_code error;
    // Some file systems cannot sync a folder at all; that is no failure.
    if (fsync(dir) != 0 && errno != EINVAL) error = LastError();
    close(dir);
    return error;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : target(std::move(path)) {}

AtomicFile::~AtomicFile() {
    if (fd >= 0) close(fd);
    if (!temporary.empty()) unlink(temporary.c_str());
}

std::error_code AtomicFile::Commit(const std::string& text) {
    // In the target's own folder: the rename stays on one file system.
    const std::string folder = Folder(target);
    const std::string staging = StagingFolder::Of(folder);
    if (const std::error_code error = StagingFolder::Make(folder)) return error;
    temporary = staging + "/" + target.substr(target.rfind('/') + 1) + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::error_code error = LastError();
        temporary.clear();
        return error;
    }
    temporary = name.data();

    // mkostemp makes the file private; keep the mode the file had, or give
    // a new one the usual 0644.
    struct stat old {};
    const mode_t mode = stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    if (fchmod(fd, mode) != 0) return LastError();

    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) return LastError();
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) return LastError();
    if (rename(temporary.c_str(), target.c_str()) != 0) return LastError();
    temporary.clear();
    const std::error_code error = SyncFolder(folder);
    // The file is in place already; a temporary's name that came back after
    // a power cut is removed at the next start.
    SyncFolder(staging);
    return error;
}

std::error_code AtomicFile::Write(const std::string& path, const std::string& text) {
    return AtomicFile(path).Commit(text);
}
