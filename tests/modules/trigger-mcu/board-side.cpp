/*
 * Board-side helpers for the pseudo-terminal tests. They answer the enquiry on a thread, read and
 * set slave settings through a short-lived descriptor, count this process's descriptors on a path,
 * and cut the master off.
 */
#include "board-side.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace kelvora::test {

namespace {

// A descriptor of the test's own on the slave; O_NOCTTY keeps the test
// process clear of the terminal.
class SlaveDescriptor {
public:
    // Throws when the slave cannot be opened; the destructor closes the descriptor, so each helper
    // holds it for one call only.
    explicit SlaveDescriptor(const Pty& pty) : fd(open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd < 0) throw std::runtime_error("cannot open " + pty.slave_path());
    }
    ~SlaveDescriptor() { close(fd); }
    SlaveDescriptor(const SlaveDescriptor&) = delete;
    SlaveDescriptor& operator=(const SlaveDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

}  // namespace

std::future<std::string> AnswerEnquiry(Pty& pty, const std::string& answer) {
    // The thread holds pty by reference, so the Pty must outlive the future; answer is copied in.
    return std::async(std::launch::async, [&pty, answer] {
        const std::string asked = pty.Read(std::chrono::seconds(5), 1);
        if (asked == "\x05" && !answer.empty()) pty.Write(answer);
        return asked;
    });
}

// Line settings belong to the terminal, so a fresh descriptor reads what the board's descriptor
// left in place.
termios SlaveSettings(const Pty& pty) {
    SlaveDescriptor slave(pty);
    termios settings{};
    if (tcgetattr(slave.get(), &settings) != 0) throw std::runtime_error("tcgetattr failed");
    return settings;
}

void SetSlaveSettings(const Pty& pty, const termios& settings) {
    SlaveDescriptor slave(pty);
    if (tcsetattr(slave.get(), TCSANOW, &settings) != 0) throw std::runtime_error("tcsetattr failed");
}

int OpenDescriptors(const std::string& path) {
    namespace fs = std::filesystem;
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // read_symlink with an error code yields an empty path on failure, so an entry that
        // vanishes during the walk is not counted.
        if (fs::read_symlink(entry.path(), ec) == path) ++count;
    }
    return count;
}

void Unplug(Pty& pty) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup3 puts /dev/null on the master's number in one step, closing the master; the spare
    // /dev/null descriptor is then closed.
    if (null < 0 || dup3(null, pty.master(), O_CLOEXEC) < 0) throw std::runtime_error("cannot close the master");
    close(null);
}

}  // namespace kelvora::test
