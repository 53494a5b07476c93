#pragma once

#include <signal.h>

// SIGTERM and SIGINT taken from their default action and delivered as a
// readable descriptor instead; the old signal mask returns on destruction.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    int fd() const { return signal_fd; }

private:
    int signal_fd = -1;
    sigset_t saved{};
};
