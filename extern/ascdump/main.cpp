// Reads one CAN interface and writes every frame as ASC text on standard
// output until SIGTERM or SIGINT. Usage: ascdump <interface>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "asc-format.h"
#include "can-socket.h"
#include "stop-signal.h"

namespace {

void Write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int Record(const std::string& interface) {
    CanSocket can(interface);
    StopSignal stop;
    const auto start = std::chrono::steady_clock::now();
    Write(asc::Header(std::time(nullptr)));
    std::fflush(stdout);
    for (;;) {
        pollfd ready[2] = {{stop.fd(), POLLIN, 0}, {can.fd(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        if (ready[0].revents != 0) break;
        canfd_frame frame{};
        bool fd_frame = false;
        while (can.Receive(frame, fd_frame) == 1) {
            const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
            Write(asc::Frame(since.count(), frame, fd_frame));
        }
        // The reader copies the output as it comes: nothing waits in a buffer.
        std::fflush(stdout);
    }
    Write(asc::Footer());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argc > 0 ? argv[0] : "ascdump";
    const std::string name = self.substr(self.find_last_of('/') + 1);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <can-interface>\n", name.c_str());
        return 2;
    }
    try {
        return Record(argv[1]);
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), error.what());
        return 1;
    }
}
