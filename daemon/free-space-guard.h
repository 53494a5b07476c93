#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Keeps the trace volume from filling up: while too little space is
// available, the oldest recording under TRACE_DESTINATION goes.

// Below this many available bytes the guard removes recordings.
constexpr std::uintmax_t kFreeSpaceFloor = 10737418240ULL;
// Pause between checks while space suffices.
constexpr std::chrono::seconds kFreeSpaceInterval{10};

// Runs `command` through the shell and returns its whole standard output.
std::string RunCommand(const char* command);

// Full paths of the files being written just now (device logs, the open
// trigger log): removing one would free nothing and lose the recording.
using FilesInUse = std::function<std::vector<std::string>()>;

// Removes the oldest entry of the trace directory that may go: the oldest
// file of the oldest date folder, that folder when empty, or an archive.
// Files in use (asked right before each removal) and entries that cannot be
// removed are passed over. True when nothing was removed; else `held_open`
// (when given) tells whether the removed file held data that a process
// still has open, so that its space is not free yet.
bool RemoveOldestTrace(const FilesInUse& in_use = {}, bool* held_open = nullptr);

// Bytes available to unprivileged processes on the trace volume.
using SpaceQuery = std::function<std::uintmax_t()>;
// Waits one interval; false ends the guard.
using IntervalWait = std::function<bool(std::chrono::seconds)>;

// The guard's loop over the given space figures and waits, until `wait`
// says stop. While short of the floor it removes one entry per pass without
// pause, unless the last removal took a file that a process still holds
// open: then it waits one interval first.
void WatchFreeSpace(const SpaceQuery& available, const IntervalWait& wait, const FilesInUse& in_use = {});
