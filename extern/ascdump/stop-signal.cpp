/*
 * Blocks SIGTERM and SIGINT and opens a signalfd for them, and puts the earlier mask back on
 * failure or destruction.
 */
#include "stop-signal.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

StopSignal::StopSignal() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stop, &saved) != 0)
        throw std::system_error(errno, std::generic_category(), "sigprocmask");
    signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signal_fd < 0) {
        // errno is kept first because the call that restores the mask may overwrite it.
        const int error = errno;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        throw std::system_error(error, std::generic_category(), "signalfd");
    }
}

StopSignal::~StopSignal() {
    close(signal_fd);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}
