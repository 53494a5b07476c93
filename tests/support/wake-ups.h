#pragma once

#include <sys/types.h>

#include <set>

namespace kelvora::test {

// How often the threads of process `pid` have gone to sleep of their own
// accord so far (the sum of their voluntary context switches), leaving out
// the threads in `except`. The difference over a span counts wake-ups.
long WakeUps(pid_t pid, const std::set<pid_t>& except = {});
// The thread ids of process `pid`.
std::set<pid_t> Threads(pid_t pid);

}  // namespace kelvora::test
