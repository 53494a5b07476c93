#pragma once

#include <chrono>
#include <string>

#include "export.h"

// Every child that this process starts carries its identity in its
// environment, "KELVORA_DAEMON=<pid>:<start time>", and passes it on to its
// own children. A daemon started after an earlier one died finds by it what
// the earlier one left running, and nothing else: processes of a running
// owner, unmarked ones and those of other mount namespaces are left alone.
class KELVORA_API ProcessMark {
public:
    static constexpr const char* kName = "KELVORA_DAEMON";

    // The environment entry for the children of this process.
    static std::string Entry();
    // Ends every process of this mount namespace that carries the mark of
    // a process that no longer runs: SIGTERM, then SIGKILL after `grace`.
    // Returns once they have all gone; how many there were.
    static int EndLeftovers(std::chrono::milliseconds grace);
};
