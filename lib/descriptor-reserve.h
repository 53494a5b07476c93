#pragma once

#include "export.h"

// Descriptors kept free for the REST interface and the daemon's own files
// (its log, the trigger log, a log writer's next file, settings): a capture
// that would eat into them is not started, so a client can always reach the
// daemon and stop it. Measured against the file limit in force.
class KELVORA_API DescriptorReserve {
public:
    // A few connections, the files the daemon opens while it runs, and the
    // short commands it starts (two pipe ends each).
    static constexpr int kReserve = 16;
    // What one start of a capture process takes at most: its pipe (both ends
    // while it starts), its log file or the watch of the process (pidfd and
    // wake-up).
    static constexpr int kPerStart = 4;

    explicit DescriptorReserve(int reserve = kReserve);

    // True when `needed` more descriptors leave the reserve free. False also
    // when the descriptors cannot even be counted for want of one.
    bool Admits(int needed = kPerStart) const;

    // Descriptors open in this process; -1 when they cannot be counted.
    static int Open();
    // The soft limit on open files; -1 when there is none.
    static long Limit();

private:
    const int reserve;
};
