#include "serial-line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

struct Rate {
    std::uint32_t baud;
    speed_t code;
};

// The rates a port can be given through termios (stty offers the same).
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCode(const std::string& speed, speed_t& code) {
    if (speed.empty() || speed.size() > 10 || speed.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long baud = std::stoull(speed);
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            code = rate.code;
            return true;
        }
    }
    return false;
}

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

}  // namespace

int SerialLine::SetRaw(const std::string& node, const std::string& speed) {
    speed_t code = B0;
    if (!SpeedCode(speed, code)) return EINVAL;
    // O_NOCTTY: the daemon must never adopt the port as its terminal.
    // O_NONBLOCK: a line without carrier must not hold the open.
    const Descriptor port(open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (port.get() < 0) return errno;
    termios settings{};
    if (tcgetattr(port.get(), &settings) != 0) return errno;
    cfmakeraw(&settings);
    // cfmakeraw keeps IXOFF, with which the kernel would send XOFF and XON
    // down a line that is only listened to; breaks read as a zero byte.
    settings.c_iflag = 0;
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, code);
    cfsetospeed(&settings, code);
    if (tcsetattr(port.get(), TCSANOW, &settings) != 0) return errno;
    return 0;
}
