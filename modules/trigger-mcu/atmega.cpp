#include "atmega.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <termios.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "filesystem.h"
#include "log-text.h"
#include "platform.h"

namespace {

constexpr char kEnquiry = 0x05;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;
constexpr unsigned char kTrigger = 0x11;
constexpr unsigned char kAddress = 0x12;

constexpr char kUsbSerialDir[] = "/sys/bus/usb-serial/devices/";
constexpr char kDevPrefix[] = "/dev/";

// The port's read time-out, set by the handshake (VTIME 10).
constexpr std::chrono::seconds kReadTimeout(1);
constexpr std::chrono::seconds kKeepAlivePeriod(1);
// How soon a paused watch thread sees a disable.
constexpr std::chrono::milliseconds kPauseStep(100);

}  // namespace

ATmega::ATmega(int fd, const std::string& name, Platform& platform)
    : TriggerLCDInterface(name, platform), fd(fd), claim(platform.Ports().Claim(fd)) {
    // Last: the threads use the port and run this class's overrides.
    TriggerLCDInterface::Enable();
}

ATmega::~ATmega() {
    // The daemon never destroys a board; whoever does must not leave either
    // thread running on a dead object.
    Disable();
    std::unique_lock<std::mutex> lock(keepalive_mutex);
    keepalive_stop = true;
    keepalive_wakeup.notify_all();
    keepalive_wakeup.wait(lock, [this] { return keepalive_done; });
}

void ATmega::FillDevices(std::map<std::string, TriggerInterface*>& triggers, Platform& platform) {
    FillDevicesFrom(triggers, platform, kUsbSerialDir, kDevPrefix);
}

std::list<std::string> ATmega::GetDevices() { return Filesystem::ListFiles(kUsbSerialDir, ""); }

void ATmega::FillDevicesFrom(std::map<std::string, TriggerInterface*>& triggers, Platform& platform,
                             const std::string& sysfs_dir, const std::string& dev_prefix) {
    // Each port without a board costs a second's wait for its answer: a
    // daemon told to stop asks no further port and waits for none.
    const StopEvent& halted = platform.Halted();
    for (const auto& name : Filesystem::ListFiles(sysfs_dir, "")) {
        if (halted.IsSet()) break;
        const int fd = HandShake(dev_prefix + name, halted.fd());
        if (fd < 0) continue;
        // Boards live as long as the process; the map does not own them.
        triggers[name] = new ATmega(fd, name, platform);
    }
}

int ATmega::HandShake(const std::string& path, int stop_fd) {
    // O_NOCTTY: a daemon without a terminal would otherwise adopt the port
    // as its controlling terminal, and unplugging the board would send it
    // SIGHUP. O_NONBLOCK: neither a port without carrier nor another
    // process reading it may hold start-up.
    SerialPort candidate(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (candidate.Get() < 0) return -1;

    termios old_settings{};
    const bool have_old = tcgetattr(candidate.Get(), &old_settings) == 0;
    termios settings = old_settings;
    cfsetospeed(&settings, B9600);
    cfsetispeed(&settings, B9600);
    cfmakeraw(&settings);
    settings.c_cc[VTIME] = 10;
    settings.c_cc[VMIN] = 0;
    tcflush(candidate.Get(), TCIFLUSH);
    tcsetattr(candidate.Get(), TCSANOW, &settings);

    candidate.Write(std::string(1, kEnquiry));
    unsigned char answer = 0;
    if (candidate.ReadByte(answer, stop_fd) == 1 && answer == kAck) return candidate.Release();

    // Not a board: leave the port as it was found.
    if (have_old) tcsetattr(candidate.Get(), TCSANOW, &old_settings);
    return -1;
}

void ATmega::CheckForTrigger() {
    while (IsEnabled()) {
        const auto began = std::chrono::steady_clock::now();
        unsigned char byte = 0;
        if (fd.ReadByte(byte) != 1) {
            // An unplugged board fails every read at once: wait out the rest
            // of the read time-out instead of spinning.
            PauseWhileEnabled(began + kReadTimeout);
            continue;
        }
        // A failure while acting on one byte must not end the process; the
        // board goes on being watched.
        try {
            if (byte == kTrigger) {
                // A start that this trigger causes runs aside: the next
                // byte is read, and stamped, as it comes.
                TriggerFromWatch();
            } else if (byte == kAddress) {
                PrintIPAddress();
            }
        } catch (const std::exception& error) {
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Trigger board {}: byte {:#04x} failed: {}",
                                GetInterfaceName(), byte, log_text::printable(error.what()));
        }
    }
}

void ATmega::KeepAlive() {
    do {
        Print(std::string(1, static_cast<char>(IsEnabled() ? kAck : kNak)));
    } while (!KeepAliveStopped(kKeepAlivePeriod));
    std::lock_guard<std::mutex> lock(keepalive_mutex);
    keepalive_done = true;
    keepalive_wakeup.notify_all();
}

void ATmega::Print(const std::string& text) { fd.Write(text); }

void ATmega::PauseWhileEnabled(std::chrono::steady_clock::time_point deadline) const {
    for (auto now = std::chrono::steady_clock::now(); now < deadline && IsEnabled();
         now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPauseStep, deadline - now));
    }
}

bool ATmega::KeepAliveStopped(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(keepalive_mutex);
    return keepalive_wakeup.wait_for(lock, pause, [this] { return keepalive_stop; });
}
