#include "utility.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "fork-thread.h"
#include "process-mark.h"

namespace utility::process {
namespace {

void SleepMilliseconds(long ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// What the forked child needs, made before the fork: the child may only
// make async-signal-safe calls until exec.
struct Child {
    int write_fd;
    int read_fd;
    const char* file;
    const char* const* argv;
    char* const* envp;
    int max_fd;
    pid_t parent;
    bool own_group;
};

[[noreturn]] void RunChild(void* arg) {
    const Child& child = *static_cast<const Child*>(arg);
    // However the daemon dies, its tools go with it: ended by SIGTERM, as a
    // stop ends them, so a file tool still closes its file.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != child.parent) _exit(ECHILD);  // died before the line above
    if (child.own_group) setpgid(0, 0);
    if (child.write_fd == STDOUT_FILENO) {
        fcntl(child.write_fd, F_SETFD, 0);
    } else {
        dup2(child.write_fd, STDOUT_FILENO);  // dup2 leaves the copy inheritable
        close(child.write_fd);
    }
    if (child.read_fd >= 0 && child.read_fd != STDOUT_FILENO) close(child.read_fd);
    // A capture must hold nothing of the daemon but its standard streams:
    // files opened without close-on-exec (log streams) would otherwise leak.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < child.max_fd; ++fd) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(child.file, const_cast<char* const*>(child.argv), child.envp);
    _exit(errno);
}

// Exit status of a normal exit; a child ended by a signal did not finish
// its work, so that is a failure too.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? EINTR : 0;
}

// Blocks until `pid` has ended and collects it.
int Reap(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) == -1 && errno == EINTR) {
    }
    return r == pid ? ExitCode(status) : 0;
}

// A child that leads its own group goes with every process it started.
int KillAndReap(pid_t pid, int code = ETIME) {
    kill(getpgid(pid) == pid ? -pid : pid, SIGKILL);
    Reap(pid);
    return code;
}

// True once `fd` (-1: none) is readable.
bool Cancelled(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0;
}

// The child's process descriptor: readable once the child has ended.
struct ProcessDescriptor {
    explicit ProcessDescriptor(pid_t pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessDescriptor() {
        if (fd >= 0) close(fd);
    }
    ProcessDescriptor(const ProcessDescriptor&) = delete;
    ProcessDescriptor& operator=(const ProcessDescriptor&) = delete;
    const int fd;
};

// Reads and drops what is there; false once the pipe is done with.
bool Drain(int fd) {
    char sink[65536];
    const ssize_t n = read(fd, sink, sizeof sink);
    return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
}

// Milliseconds left until `deadline`, rounded up so poll never wakes early.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// How a wait ends its child once `cancel_fd` turns readable: at once
// (grace zero), or after `grace` at the latest, for a step that must still
// finish (putting a link back). Either way the child answers ECANCELED.
class CancelWatch {
public:
    CancelWatch(int cancel_fd, std::chrono::milliseconds grace, std::chrono::steady_clock::time_point deadline)
        : fd(cancel_fd), grace(grace), deadline(deadline) {}

    // The descriptor to watch; -1 once cancelled with a grace.
    int Fd() const { return cancelled ? -1 : fd; }
    std::chrono::steady_clock::time_point Deadline() const { return deadline; }
    // The descriptor turned readable: true when the child is to end now.
    bool Cancel() {
        if (grace.count() <= 0) return true;
        cancelled = true;
        deadline = std::min(deadline, std::chrono::steady_clock::now() + grace);
        return false;
    }
    // Exit code of a child killed at the deadline.
    int Code() const { return cancelled ? ECANCELED : ETIME; }

private:
    const int fd;
    const std::chrono::milliseconds grace;
    std::chrono::steady_clock::time_point deadline;
    bool cancelled = false;
};

// Without a process descriptor (an old kernel, or another thread took the
// last free slot): look every 10 ms.
int WaitPolling(pid_t pid, CancelWatch& cancel, int drain_fd) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return ExitCode(status);
        if (r == -1 && errno != EINTR) return 0;
        if (MillisecondsLeft(cancel.Deadline()) == 0) return KillAndReap(pid, cancel.Code());
        if (Cancelled(cancel.Fd()) && cancel.Cancel()) return KillAndReap(pid, ECANCELED);
        if (drain_fd >= 0) {
            pollfd p{drain_fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && !Drain(drain_fd)) drain_fd = -1;
        } else {
            SleepMilliseconds(10);
        }
    }
}

// Waits for `pid` alone, at most `timeout` seconds; reads and drops the
// output on `drain_fd` meanwhile when it is not -1. The child's process
// descriptor turns readable when it ends, so the thread sleeps until then
// (or until output arrives) instead of looking again and again. Other
// children of the process are never waited for. A child killed at the
// limit answers ETIME; one killed because `cancel_fd` turned readable,
// ECANCELED.
int WaitTimed(pid_t pid, int timeout, int drain_fd, int cancel_fd, std::chrono::milliseconds grace) {
    CancelWatch cancel(cancel_fd, grace, std::chrono::steady_clock::now() + std::chrono::seconds(timeout));
    const ProcessDescriptor child(pid);
    if (child.fd < 0) return WaitPolling(pid, cancel, drain_fd);
    // A negative fd is skipped.
    pollfd watched[3] = {{child.fd, POLLIN, 0}, {drain_fd, POLLIN, 0}, {cancel.Fd(), POLLIN, 0}};
    for (;;) {
        const int left = MillisecondsLeft(cancel.Deadline());
        if (left == 0) return KillAndReap(pid, cancel.Code());
        const int ready = poll(watched, 3, left);
        if (ready < 0 && errno != EINTR) return WaitPolling(pid, cancel, watched[1].fd);
        if (ready <= 0) continue;
        if (watched[1].revents != 0 && !Drain(watched[1].fd)) watched[1].fd = -1;
        if (watched[0].revents != 0) return Reap(pid);
        if (watched[2].revents != 0) {
            if (cancel.Cancel()) return KillAndReap(pid, ECANCELED);
            watched[2].fd = cancel.Fd();
        }
    }
}

// Forks and runs `file` with `out_fd` as its standard output; `other_fd` is
// closed in the child; `own_group` makes it lead a process group of its
// own. The child carries this process's mark in its
// environment. The child's id, or minus the errno of a failed fork.
pid_t Spawn(const char* file, const char* const* argv, int out_fd, int other_fd, bool own_group = false) {
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    std::string mark = ProcessMark::Entry();
    const std::string name = std::string(ProcessMark::kName) + "=";
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name.c_str(), name.size()) != 0) envp.push_back(*entry);
    }
    envp.push_back(mark.data());
    envp.push_back(nullptr);
    Child child{out_fd, other_fd, file, argv, envp.data(), max_fd, getpid(), own_group};
    const pid_t pid = ForkThread::Fork(RunChild, &child);
    // Also here: a kill right after the fork must reach the whole group.
    if (own_group && pid > 0) setpgid(pid, pid);
    return pid;
}

// A program that cannot start ends within moments: look once after 100 ms.
// Sets `ended` when the child was reaped, whatever its status.
int ExitCodeAfterStart(pid_t pid, bool& ended) {
    SleepMilliseconds(100);
    int status = 0;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

ProcessResult Exec(const char* file, const char* const* argv, int timeout, bool drain, int cancel_fd = -1,
                   bool own_group = false, std::chrono::milliseconds grace = {}) {
    // The caller is ending its work: nothing further starts, but a step
    // that must still finish, within its grace.
    if (grace.count() <= 0 && Cancelled(cancel_fd)) return {0, -1, ECANCELED, true};
    int fds[2] = {-1, -1};
    // Close-on-exec: a child started by another thread must never hold this pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        // Logged under its long-standing place, so readers of the daemon log
        // find it whatever the layout of this file.
        spdlog::default_logger()->log(spdlog::source_loc{"lib/utility.cpp", 42, "ProcessExec"}, spdlog::level::critical,
                                      "Unable to create more then {} or {} pipes", fds[0], fds[1]);
        return {0, -1, err};
    }
    const pid_t pid = Spawn(file, argv, fds[1], fds[0], own_group);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {0, -1, -pid};
    }
    if (timeout <= 0) {
        bool ended = false;
        const int exit_code = ExitCodeAfterStart(pid, ended);
        return {pid, fds[0], exit_code, ended};
    }
    return {pid, fds[0], WaitTimed(pid, timeout, drain ? fds[0] : -1, cancel_fd, grace), true};
}

std::vector<const char*> Pointers(const std::vector<std::string>& argv) {
    std::vector<const char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto& word : argv) pointers.push_back(word.c_str());
    return pointers;
}

}  // namespace

ProcessResult ProcessExec(const char* file, const char* const* argv, int timeout) {
    return Exec(file, argv, timeout, false);
}

ProcessResult ProcessExec(std::vector<const char*> argv, int timeout) {
    if (argv.empty() || argv[0] == nullptr) return {0, -1, EINVAL};
    argv.push_back(nullptr);
    return ProcessExec(argv[0], argv.data(), timeout);
}

ProcessResult ProcessExec(std::vector<std::string> argv, int timeout) { return ProcessExec(Pointers(argv), timeout); }

ProcessResult ProcessExecDiscardingOutput(std::vector<std::string> argv, int timeout, int cancel_fd,
                                          std::chrono::milliseconds grace) {
    auto pointers = Pointers(argv);
    pointers.push_back(nullptr);
    return Exec(pointers[0], pointers.data(), timeout, true, cancel_fd, true, grace);
}

ProcessResult ProcessExecWithoutOutput(const char* file, const char* const* argv) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return {0, -1, errno};
    const pid_t pid = Spawn(file, argv, null_fd, -1);
    close(null_fd);
    if (pid < 0) return {0, -1, -pid};
    bool ended = false;
    const int exit_code = ExitCodeAfterStart(pid, ended);
    return {pid, -1, exit_code, ended};
}

}  // namespace utility::process

namespace utility::time {

std::string currentDateTimeFilename() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream out;
    out << std::put_time(&local, "%Y_%m%d_%H%M%S");
    return out.str();
}

std::string LocalTime(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[100];
    return std::strftime(buffer, sizeof buffer, format, &local) > 0 ? buffer : "";
}

}  // namespace utility::time
