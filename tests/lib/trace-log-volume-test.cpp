/*
 * Runs a CAN text capture, fed through a FIFO by `cat`, onto a trace volume that is made full or
 * read-only and then repaired. It checks three things: status stays ACTIVE while naming the
 * destination and the system's reason; writing resumes into a log that holds only the data sent
 * after the repair; and the log records one error line per failure. TraceVolume mounts a 1 MiB
 * tmpfs over the trace destination for one case and detaches it on destruction.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "destinations.h"
#include "log-capture.h"
#include "test-devices.h"
#include "test-support.h"

// A text capture on a trace volume that stops taking data and then takes it
// again: a small tmpfs in a private mount namespace.

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WaitUntil;

namespace {

// The trace root is a tmpfs of its own until the end of the scope.
class TraceVolume {
public:
    explicit TraceVolume(const std::string& dir) : path(dir) { kelvora::test::MountTmpfsKeepingBuild(path, "size=1m"); }
    // MNT_DETACH lets the unmount go through even while the capture still holds files open there.
    ~TraceVolume() { umount2(path.c_str(), MNT_DETACH); }
    TraceVolume(const TraceVolume&) = delete;
    TraceVolume& operator=(const TraceVolume&) = delete;

    void Remount(const char* options) {
        ASSERT_EQ(mount("tmpfs", path.c_str(), nullptr, MS_REMOUNT, options), 0) << std::strerror(errno);
    }
    // Writes 64 KiB blocks until write returns 0 or -1, which leaves the volume without free
    // space.
    void Fill() {
        const int fd = open((path + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    // Removing the filler gives its space back to the volume.
    void Free() { ASSERT_EQ(unlink((path + "filler").c_str()), 0); }

private:
    std::string path;
};

}  // namespace

TEST(TraceLogVolumeTest, RecordingResumesOnceTheVolumeTakesDataAgain) {
    KELVORA_RERUN_IN_NAMESPACE({});
    struct Case {
        const char* name;
        const char* reason;
        std::function<void(TraceVolume&)> fail, mend;
    } cases[] = {
        {"full volume", "No space left on device", [](TraceVolume& v) { v.Fill(); }, [](TraceVolume& v) { v.Free(); }},
        {"read-only volume", "Read-only file system", [](TraceVolume& v) { v.Remount("ro"); },
         [](TraceVolume& v) { v.Remount("rw"); }},
    };
    kelvora::test::TraceRoot root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh volume, unmounted at the end of the iteration.
        TraceVolume volume(TRACE_DESTINATION);
        kelvora::test::Fifo input(root.base() + "/input");
        kelvora::test::LogCapture logged;
        kelvora::test::TestCAN can("can0");
        can.text_command = {"cat", input.path()};
        // The volume fails before the start, so the first chunk already meets the failure.
        c.fail(volume);

        ASSERT_EQ(ParseReply(can.Start())["return"], "0");
        for (int chunk = 0; chunk < 3; ++chunk) {
            input.Write(std::string(5000, 'l'));  // more than a page: a full volume refuses it
            std::this_thread::sleep_for(150ms);
        }
        const auto failing = ParseReply(can.GetStatus());
        EXPECT_EQ(failing["status"], "ACTIVE");
        const std::string error = failing.value("error", "");
        EXPECT_NE(error.find(TRACE_DESTINATION), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;

        c.mend(volume);
        input.Write("kept\n");
        EXPECT_TRUE(WaitUntil(
            [&] {
                const std::string name = can.GetLogFilename();
                // The whole file must read "kept\n", so none of the refused chunks reached it; its
                // 5 bytes then match the size in status.
                return !name.empty() && ReadFile(TRACE_DESTINATION + name) == "kept\n";
            },
            3s));
        const auto resumed = ParseReply(can.GetStatus());
        EXPECT_EQ(resumed["log_file_size"], "5");
        EXPECT_FALSE(resumed.contains("error")) << resumed;

        int errors = 0;
        // Three refused chunks must still produce only one line that starts with "error|".
        for (const auto& line : logged.Lines()) errors += line.rfind("error|", 0) == 0;
        EXPECT_EQ(1, errors) << "one line per failure, not per chunk:\n" << logged.Text();
        EXPECT_NE(logged.Text().find(c.reason), std::string::npos) << logged.Text();

        // Closing the FIFO ends `cat`, and the capture then stops on its own.
        input.Close();
        EXPECT_TRUE(WaitUntil([&] { return !can.IsTracing(); }, 5s));
    }
}
