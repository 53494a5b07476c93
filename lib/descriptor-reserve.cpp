/*
 * Admits adds the descriptors open now, counted as the entries of /proc/self/fd, to those a start
 * needs and the reserve, and weighs the sum against the soft open-file limit.
 */
#include "descriptor-reserve.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <memory>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

DescriptorReserve::DescriptorReserve(int reserve_size) : reserve(reserve_size) {}

bool DescriptorReserve::Admits(int needed) const {
    const long limit = Limit();
    if (limit < 0) return true;
    errno = 0;
    const int open = Open();
    // EMFILE or ENFILE means the table is full already; any other failure to count lets the start
    // go on.
    if (open < 0) return errno != EMFILE && errno != ENFILE;  // no /proc: nothing to go by
    return open + static_cast<long>(needed) + reserve <= limit;
}

int DescriptorReserve::Open() {
    std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] != '.') ++count;
    }
    // The listing's own descriptor is among the entries, so one is taken off.
    return count - 1;  // the directory's own descriptor
}

long DescriptorReserve::Limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<long>(files.rlim_cur);
}
