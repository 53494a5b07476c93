#pragma once

#include <chrono>
#include <string>

#include "export.h"

// Every child that this process starts carries its identity in its
// environment, "KELVORA_DAEMON=<pid>:<start time>:<pid namespace>", and
// passes it on to its own children. A daemon started after an earlier one
// died finds by it what the earlier one left running, and nothing else:
// processes of a running owner, unmarked ones, ones whose mark is not
// well formed, those of other mount or pid namespaces and the daemon's own
// ancestors are left alone.
class KELVORA_API ProcessMark {
public:
    static constexpr const char* kName = "KELVORA_DAEMON";

    // The environment entry for the children of this process.
    static std::string Entry();
    // Takes the mark this process was started with out of its environment,
    // so that what it starts carries its own mark or none; the mark, empty
    // when there was none. Before the first thread starts.
    static std::string TakeInherited();
    // Ends every process of this mount and pid namespace that carries the
    // mark of a process that no longer runs: SIGTERM, then SIGKILL after
    // `grace`. Processes carrying `inherited` (the mark this process was
    // started with, see TakeInherited) came from its starter, not from a
    // dead daemon. Returns once they have all gone; how many there were.
    static int EndLeftovers(std::chrono::milliseconds grace, const std::string& inherited = "");
};
