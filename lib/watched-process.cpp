#include "watched-process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace {

// Without a wake-up descriptor (a full descriptor table) the watcher looks
// this often whether it is to give up.
constexpr int kLookMilliseconds = 50;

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

int Reap(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

}  // namespace

WatchedProcess::WatchedProcess(int pid, std::function<void(int)> ended)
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

bool WatchedProcess::AwaitEnd() {
    // Without a wake-up descriptor the wait is cut into short looks at
    // `stopping`, so that Stop can always end the watch.
    const int look = wake_fd >= 0 ? -1 : kLookMilliseconds;
    if (pidfd >= 0) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};  // a negative fd is skipped
        for (;;) {
            const int r = poll(fds, 2, look);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return false;
            if (fds[0].revents & POLLIN) return true;
            if (stopping) return false;
        }
    }
    // No pidfd (an old kernel): the thread looks for the end itself.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child)
            return true;
        if (wake_fd >= 0 && Readable(wake_fd, 200)) return false;
        if (wake_fd < 0) usleep(kLookMilliseconds * 1000);
        if (stopping) return false;
    }
}

void WatchedProcess::Watch() {
    if (!AwaitEnd()) return;
    const int status = Reap(child);
    reaped = true;
    if (!stopping) on_end(status);
}

void WatchedProcess::Stop() { StopBy(std::chrono::steady_clock::now() + kGrace); }

void WatchedProcess::StopBy(std::chrono::steady_clock::time_point kill_at) {
    if (!watcher.joinable()) return;
    stopping = true;
    if (wake_fd >= 0) {
        const uint64_t one = 1;
        while (write(wake_fd, &one, sizeof one) == -1 && errno == EINTR) {
        }
    }
    watcher.join();
    if (reaped) return;
    reaped = true;
    if (pidfd < 0) {
        // The pid is still our unreaped child, so it cannot name another process.
        kill(child, SIGTERM);
        while (waitpid(child, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= kill_at) {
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
    if (!Readable(pidfd, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))))
        PidfdSignal(pidfd, SIGKILL);
    Reap(child);
}
