#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvora::test {

// The real kelvora-daemon program, its standard output and error in a file.
class DaemonProcess {
public:
    // With a `starter`, that program runs with the daemon's path as its
    // last argument and starts the daemon itself; pid() is the starter's.
    explicit DaemonProcess(const std::string& output_path, const std::vector<std::string>& starter = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return process; }
    // True once /info answers on port 8080; false when the program ended first.
    bool WaitServing(std::chrono::seconds timeout);
    // Exit status (or 128 + signal) once ended within `timeout`, else -1.
    int WaitExit(std::chrono::seconds timeout);
    // SIGTERM, then the exit status.
    int Terminate();
    // `signal`, then the exit status; SIGKILL when it has not ended within 10 s.
    int Kill(int signal);
    std::string Output() const;

private:
    void CheckSanitizerReports() const;

    pid_t process = -1;
    int status = -1;
    std::string output_file;
};

}  // namespace kelvora::test
