// serial2udp DEVICE PORT
// Relays the bytes read from a serial device node as UDP datagrams sent from
// 127.0.0.1 to PORT on 127.0.0.1, until it is terminated. A capture on the
// loopback interface filtered on that port then records the serial line.
// On SIGTERM or SIGINT it first relays what the port holds already, then
// exits with 0. Exit status on failure: the error number, so the caller can
// name it (an unplugged adapter: EIO).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// A decimal port between 1 and 65535, else 0.
unsigned short ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long value = std::stoul(text);
    return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

int Fail(const char* what, int code) {
    std::fprintf(stderr, "serial2udp: %s: %s\n", what, std::strerror(code));
    return code;
}

// The signals that end the relay, as a descriptor it waits on beside the
// port: a stop is seen whatever the relay is doing when it comes.
int StopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return signalfd(-1, &stops, SFD_CLOEXEC);
}

void Send(int sock, const sockaddr_in& address, const char* bytes, size_t size) {
    // Unconnected: nobody needs to listen, the capture sees the datagram
    // on its way; a refused earlier datagram is never reported here.
    while (sendto(sock, bytes, size, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 &&
           errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: serial2udp DEVICE PORT\n");
        return EINVAL;
    }
    const unsigned short port = ParsePort(argv[2]);
    if (port == 0) return Fail(argv[2], EINVAL);

    // Like cat, the relay leaves the line settings to stty. O_NOCTTY: the
    // port must never become this process's controlling terminal.
    const Descriptor stop(StopSignals());
    if (stop.get() < 0) return Fail("signalfd", errno);
    const Descriptor serial(open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (serial.get() < 0) return Fail(argv[1], errno);
    const Descriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return Fail("socket", errno);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to 127.0.0.1, so the source is the loopback address whatever the routes say.
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fail("bind", errno);
    address.sin_port = htons(port);

    char buffer[4096];
    for (;;) {
        pollfd ready[2] = {{serial.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Fail("poll", errno);
        }
        if (ready[1].revents != 0) break;
        const ssize_t n = read(serial.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return Fail(argv[1], errno);
        if (n == 0) {
            // A line that hung up (an unplugged adapter) has nothing more to give.
            if (ready[0].revents & (POLLHUP | POLLERR)) return Fail(argv[1], EIO);
            // A tty's end-of-file character, or a line set to return at once
            // (VMIN 0): the line goes on, without spinning on it.
            usleep(10000);
            continue;
        }
        Send(sock.get(), address, buffer, static_cast<size_t>(n));
    }
    // Stopped: what reached the port before the stop still goes out.
    for (;;) {
        const ssize_t n = read(serial.get(), buffer, sizeof buffer);
        if (n <= 0) return 0;
        Send(sock.get(), address, buffer, static_cast<size_t>(n));
    }
}
