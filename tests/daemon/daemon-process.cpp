/*
 * Forks and execs the daemon, or a starter program in front of it, with stdin from /dev/null and
 * stdout and stderr appended to one file, and tracks it by pid. WaitExit polls waitpid without
 * blocking and caches the status, and each other method checks that cache first, so a reaped pid
 * is never waited on or signalled again. Recording the exit also scans the output for sanitizer
 * reports. The destructor sends SIGTERM when the process has not yet been seen to end.
 */
#include "daemon-process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "test-support.h"

namespace kelvora::test {

DaemonProcess::DaemonProcess(const std::string& output_path, const std::vector<std::string>& starter)
    : output_file(output_path) {
    std::vector<const char*> argv;
    // With a starter its words come first and execvp runs it, with the daemon path as its last
    // argument; with none, argv[0] is the daemon itself.
    for (const auto& word : starter) argv.push_back(word.c_str());
    argv.push_back(KELVORA_DAEMON_PATH);
    argv.push_back(nullptr);
    process = fork();
    if (process < 0) throw std::runtime_error("fork failed");
    if (process == 0) {
        const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        // _exit, not exit: the child is a copy of the test process and must not run its exit
        // handlers or flush its buffers; a failed exec shows as status 127.
        _exit(127);
    }
}

DaemonProcess::~DaemonProcess() {
    if (status < 0) Terminate();
}

bool DaemonProcess::WaitServing(std::chrono::seconds timeout) {
    return WaitUntil(
               [this] {
                   // An ended program stops the wait early; the `status < 0` below then turns the
                   // result into false.
                   if (WaitExit(std::chrono::seconds(0)) >= 0) return true;
                   return HttpRequest(8080, "GET", "/info", "", "", std::chrono::seconds(2)).status == 200;
               },
               timeout) &&
           status < 0;
}

int DaemonProcess::WaitExit(std::chrono::seconds timeout) {
    if (status >= 0) return status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        if (waitpid(process, &raw, WNOHANG) == process) {
            // A death by signal maps above 128, e.g. SIGKILL (9) gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            CheckSanitizerReports();
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int DaemonProcess::Terminate() { return Kill(SIGTERM); }

int DaemonProcess::Kill(int signal) {
    if (status >= 0) return status;
    kill(process, signal);
    if (WaitExit(std::chrono::seconds(10)) < 0) {
        kill(process, SIGKILL);
        WaitExit(std::chrono::seconds(10));
    }
    return status;
}

std::string DaemonProcess::Output() const { return ReadFile(output_file); }

// A sanitizer report of the daemon fails the test even when the test only
// stops the daemon and never looks at its exit status or output.
void DaemonProcess::CheckSanitizerReports() const {
    const std::string output = Output();
    for (const char* mark : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
        if (output.find(mark) != std::string::npos) {
            ADD_FAILURE() << "sanitizer report of the daemon:\n" << output;
            return;
        }
}

}  // namespace kelvora::test
