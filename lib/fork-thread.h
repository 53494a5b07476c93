#pragma once

#include <sys/types.h>

#include "export.h"

// Forks every child of the process on one thread that lives as long as the
// process. A child's parent-death signal goes with the thread that forked
// it: a request or trigger watch thread may end at any time, this one only
// with the process, so its children learn at once when the process dies.
class KELVORA_API ForkThread {
public:
    // Forks; the child runs `child(arg)`, which must not return and may make
    // only async-signal-safe calls. The child's id, or minus the errno of a
    // failed fork.
    static pid_t Fork(void (*child)(void*), void* arg);
};
