#include "watched-process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace {

constexpr int kGraceMilliseconds = 5000;

int PidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits until `fd` is readable or `timeout_ms` passes (-1: no limit).
bool Readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, timeout_ms);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return false;
    }
}

void Reap(int pid) {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

WatchedProcess::WatchedProcess(int pid, std::function<void()> ended)
    : child(pid), pidfd(PidfdOpen(pid)), wake_fd(eventfd(0, EFD_CLOEXEC)), on_end(std::move(ended)) {
    watcher = std::thread([this] { Watch(); });
}

WatchedProcess::~WatchedProcess() {
    Stop();
    if (pidfd >= 0) close(pidfd);
    if (wake_fd >= 0) close(wake_fd);
}

bool WatchedProcess::Ended() const {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void WatchedProcess::Watch() {
    if (pidfd >= 0) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            const int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) return;
            break;
        }
    } else {
        // No pidfd (an old kernel): the thread owns the reaping instead.
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child || (r == -1 && errno != EINTR)) break;
            if (Readable(wake_fd, 200)) return;
        }
        reaped = true;
        if (!stopping) on_end();
        return;
    }
    Reap(child);
    reaped = true;
    if (!stopping) on_end();
}

void WatchedProcess::Stop() {
    if (!watcher.joinable()) return;
    stopping = true;
    const uint64_t one = 1;
    while (write(wake_fd, &one, sizeof one) == -1 && errno == EINTR) {
    }
    watcher.join();
    if (reaped) return;
    reaped = true;
    if (pidfd < 0) {
        // The pid is still our unreaped child, so it cannot name another process.
        kill(child, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMilliseconds);
        while (waitpid(child, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(child, SIGKILL);
                Reap(child);
                return;
            }
            usleep(5000);
        }
        return;
    }
    PidfdSignal(pidfd, SIGTERM);
    // A tool that ignores SIGTERM must not hold its caller for ever.
    if (!Readable(pidfd, kGraceMilliseconds)) PidfdSignal(pidfd, SIGKILL);
    Reap(child);
}
