#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "export.h"

struct KELVORA_API ProcessResult {
    int pid;
    int fd;  // read end of the child's standard output; the caller closes it
    // Status of a child that exited within the call, else 0. A timed run
    // reports ETIME for a child killed at the limit and EINTR for one ended
    // by a signal: neither finished its work.
    int exitCode;
    // The child has ended and was reaped within the call: `pid` may already
    // belong to another process and must not be signalled.
    bool ended = false;
};

namespace utility::process {

// Runs `file` (searched on PATH) with its standard output on a pipe.
// timeout <= 0: returns after about 100 ms, the child may still run.
// timeout > 0: waits at most that many seconds, then kills and reaps the child
// (exitCode ETIME).
KELVORA_API ProcessResult ProcessExec(const char* file, const char* const* argv, int timeout);
KELVORA_API ProcessResult ProcessExec(std::vector<const char*> argv, int timeout);
KELVORA_API ProcessResult ProcessExec(std::vector<std::string> argv, int timeout);

// Like the timed ProcessExec, but reads and discards the child's output while
// waiting, so a talkative program cannot fill the pipe and stall until the
// limit. The child leads a process group of its own, and a kill (at the
// limit, or once `cancel_fd` (-1: none) turns readable: exitCode ECANCELED)
// ends the programs it started too; none starts once it is readable. With a
// `grace`, a readable `cancel_fd` neither keeps the child from starting nor
// ends it at once: it gets that long from then (ECANCELED when killed).
KELVORA_API ProcessResult ProcessExecDiscardingOutput(std::vector<std::string> argv, int timeout, int cancel_fd = -1,
                                                      std::chrono::milliseconds grace = {});

// Like ProcessExec with no timeout, for a process whose output nobody reads:
// its standard output is /dev/null, so its writes never fail (a closed pipe
// would end it with SIGPIPE). `fd` is -1.
KELVORA_API ProcessResult ProcessExecWithoutOutput(const char* file, const char* const* argv);

}  // namespace utility::process

namespace utility::time {

// Local time as "%Y_%m%d_%H%M%S".
KELVORA_API std::string currentDateTimeFilename();

// `when` as local time in a strftime format.
KELVORA_API std::string LocalTime(std::time_t when, const char* format);

}  // namespace utility::time
