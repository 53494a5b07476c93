#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Keeps the trace volume from filling up: while too little space is
// available, the oldest recording under TRACE_DESTINATION goes.

// Below this many available bytes the guard removes recordings.
constexpr std::uintmax_t kFreeSpaceFloor = 10737418240ULL;
// Pause between checks while space suffices.
constexpr std::chrono::seconds kFreeSpaceInterval{10};

// Runs `command` through the shell and returns its whole standard output.
std::string RunCommand(const char* command);

// Removes the oldest entry of the trace directory: the oldest file of the
// oldest date folder, that folder when empty, or an archive. True when
// nothing was removed.
bool RemoveOldestTrace();

// Bytes available to unprivileged processes on the trace volume.
using SpaceQuery = std::function<std::uintmax_t()>;
// Waits one interval; false ends the guard.
using IntervalWait = std::function<bool(std::chrono::seconds)>;

// Thread body of the daemon's guard: never returns.
void WatchFreeSpace();
// The same loop over other space figures and waits, until `wait` says stop.
void WatchFreeSpace(const SpaceQuery& available, const IntervalWait& wait);
