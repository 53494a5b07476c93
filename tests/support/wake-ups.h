#pragma once

#include <sys/types.h>

namespace kelvora::test {

// How often the threads of process `pid` have gone to sleep of their own
// accord so far (the sum of their voluntary context switches), leaving out
// thread `except` (0 for none). The difference over a span counts wake-ups.
long WakeUps(pid_t pid, pid_t except = 0);

}  // namespace kelvora::test
