#include "capture-output.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr size_t kBufferSize = 10485760;

// Reaps the tool `pid` once it has ended. A negative id was reaped at the
// start: another process may have it by now.
bool Gone(int pid) {
    if (pid < 0) return true;
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r == -1 && errno == ECHILD);
}

}  // namespace

CaptureOutput::CaptureOutput(std::atomic<int>& pid, const std::atomic<bool>& ending, std::string name)
    : capture_pid(pid), closing(ending), label(std::move(name)) {}

void CaptureOutput::Copy(int fd, int watched, const Sink& sink) const {
    // Without the large buffer the capture is still drained and watched, so
    // it never blocks and the device does not report ACTIVE for ever.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferSize]);
    if (!buffer) SPDLOG_LOGGER_WARN(spdlog::default_logger(), "log writer for {}: small buffer", label);
    char small[65536];
    char* const chunk = buffer ? buffer.get() : small;
    const size_t chunk_size = buffer ? kBufferSize : sizeof small;
    bool wait_failed = false;

    // A larger pipe lets a fast capture hand over bigger chunks.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);

    // After a stop, what the capture wrote before it ended is still copied.
    while (watched != 0) {
        const ssize_t n = read(fd, chunk, chunk_size);
        if (n > 0) {
            sink(chunk, static_cast<size_t>(n));
            if (closing) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLIN, 0};
            int polled = poll(&ready, 1, 200);
            if (polled < 0 && errno != EINTR) {
                // Leaving here would lose the end of the capture: the device
                // would stay ACTIVE. Pause instead, and read again.
                if (!wait_failed)
                    SPDLOG_LOGGER_WARN(spdlog::default_logger(), "log writer for {}: poll: {}", label,
                                       std::generic_category().message(errno));
                wait_failed = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                polled = 0;
            }
            if (polled == 0 && (capture_pid != watched || closing)) break;
            continue;
        }
        // End of the output (or a failed read).
        AwaitEnd(watched);
        break;
    }
}

void CaptureOutput::AwaitEnd(int watched) const {
    while (capture_pid == watched && !closing) {
        if (Gone(watched)) {
            int expected = watched;
            capture_pid.compare_exchange_strong(expected, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
