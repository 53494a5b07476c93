/*
 * Drives a daemon under test on a fake machine. The constructor registers stub commands: recorders
 * for ip, reboot and poweroff, and a shell script for ascdump. Start launches a fresh daemon and
 * waits until it serves; the other helpers query its HTTP port 8080 and poll its status, logs and
 * trace files. A polling helper whose time runs out returns what it last found, and the test
 * asserts on that.
 */
#include "appliance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "run-program.h"

namespace kelvora::test {
namespace fs = std::filesystem;

namespace {

// Stands in for the CAN capture tool: ASC text, one frame every 100 ms.
constexpr const char* kAscDump = R"sh(echo "date $(date)"
echo "base hex  timestamps absolute"
i=0
while :; do
  i=$((i + 1))
  printf '%d.000000 1  123             Rx   d 8 00 11 22 33 44 55 66 77\n' "$i"
  sleep 0.1
done)sh";

// Joins every file under /var/log/kelvora, each after a "== path" header, for failure messages.
std::string AllLogs() {
    std::string text;
    for (const auto& entry : fs::directory_iterator("/var/log/kelvora"))
        text += "== " + entry.path().string() + "\n" + ReadFile(entry.path().string());
    return text;
}

}  // namespace

Appliance::Appliance(const FakeMachine::Options& options) : machine(options), board(machine.board()) {
    stubs.AddRecorder("ip");
    stubs.AddRecorder("reboot");
    stubs.AddRecorder("poweroff");
    stubs.Add("ascdump", kAscDump);
}

// Done in the body, so the daemon process goes before any member is destroyed.
Appliance::~Appliance() { process.reset(); }

::testing::AssertionResult Appliance::Start(const std::vector<std::string>& starter) {
    // A second Start ends the running daemon first; each start writes to its own output file,
    // numbered by starts.
    if (process) process->Terminate();
    process = std::make_unique<DaemonProcess>("/tmp/daemon-output-" + std::to_string(++starts), starter);
    // If the daemon does not serve, the failure carries its output, all logs and the listening
    // sockets.
    if (!process->WaitServing(std::chrono::seconds(60)))
        return ::testing::AssertionFailure() << "daemon does not serve; its output:\n"
                                             << process->Output() << "\nits log:\n"
                                             << AllLogs() << "\nlistening:\n"
                                             << RunProgram({"ss", "-ltnp"}).output;
    return ::testing::AssertionSuccess();
}

HttpResponse Appliance::Request(const std::string& path, const std::string& method) {
    return HttpRequest(8080, method, path);
}

nlohmann::json Appliance::Get(const std::string& path) {
    const HttpResponse response = Request(path);
    EXPECT_EQ(response.status, 200) << path;
    return ParseReply(response.body);
}

std::string Appliance::LogName(const std::string& device, bool made) {
    std::string name;
    const bool named = WaitUntil(
        [&] {
            name = Get(device + "/status").value("log_filename", "");
            // With made, a name counts only once its file exists under kTrace; after five seconds
            // the result is empty.
            return !name.empty() && (!made || fs::exists(kTrace + name));
        },
        std::chrono::seconds(5));
    return named ? name : "";
}

std::string Appliance::DaemonLog(const std::string& text) {
    std::string content;
    WaitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator("/var/log/kelvora")) {
                content = ReadFile(entry.path().string());
                if (content.find(text) != std::string::npos) return true;
            }
            return false;
        },
        std::chrono::seconds(15));
    // The last file read: the one holding text, or after 15 seconds whichever file was read last.
    return content;
}

std::vector<std::string> Appliance::TraceFiles(const std::string& prefix) {
    std::vector<std::string> files;
    std::error_code ec;
    // A missing trace tree gives an empty list; the files are sorted by path.
    for (const auto& entry : fs::recursive_directory_iterator("/var/kelvora/trace", ec))
        if (entry.is_regular_file() && entry.path().filename().string().rfind(prefix, 0) == 0)
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace kelvora::test
