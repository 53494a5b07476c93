#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelvora::test {

// Makes this process the reaper of its orphaned descendants (the capture
// processes of a killed daemon) and ends whatever of them is left.
class ChildReaper {
public:
    ChildReaper();
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Running children of `parent`, only those named `comm` when it is set.
    static std::vector<pid_t> ChildrenOf(pid_t parent, const std::string& comm = "");
    // Whether `pid` runs (not ended, not a zombie).
    static bool Running(pid_t pid);
};

}  // namespace kelvora::test
