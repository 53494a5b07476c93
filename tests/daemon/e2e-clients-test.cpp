// The real daemon program under many idle connections, and idle.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <thread>

#include "appliance.h"
#include "client-connections.h"
#include "wake-ups.h"

using kelvora::test::Appliance;
using kelvora::test::ClientConnections;
using kelvora::test::ReadFile;
using kelvora::test::ReplyOf;
using kelvora::test::WaitUntil;
using std::chrono::seconds;

namespace {

// The soft and hard limit of open files of process `pid`.
std::pair<std::string, std::string> FileLimits(pid_t pid) {
    const std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
    std::smatch found;
    if (!std::regex_search(limits, found, std::regex(R"(Max open files +(\S+) +(\S+))"))) return {};
    return {found[1], found[2]};
}

void SetSoftFileLimit(rlim_t soft) {
    rlimit files{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
    files.rlim_cur = std::min(soft, files.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &files));
}

}  // namespace

TEST(DaemonClientsTest, OneClientsIdleConnectionsStarveNeitherOthersNorRecording) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    // A service usually starts with the soft limit of 1024 open files.
    SetSoftFileLimit(1024);
    ASSERT_TRUE(appliance.Start());
    SetSoftFileLimit(RLIM_INFINITY);
    const auto limits = FileLimits(appliance.daemon().pid());
    EXPECT_EQ(limits.first, limits.second);
    EXPECT_EQ(appliance.Get("/serial/ttyUSB1/disable"), ReplyOf("0", "OK"));

    ClientConnections hog("127.0.0.2", 8080, 1100);
    ASSERT_EQ(1100, hog.Connected());
    EXPECT_GE(16, hog.StillOpen(std::chrono::milliseconds(500)));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(200, kelvora::test::HttpRequest(8080, "GET", "/info", "", "", seconds(5)).status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(1));

    // A board trigger starts every capture and writes its line.
    appliance.board.Send('\x11');
    const std::regex line(R"([0-9.]+ [0-9:]+ - TRIGGER from ttyUSB1\n)");
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto logs = Appliance::TraceFiles("trigger_");
            return logs.size() == 1 && std::regex_match(ReadFile(logs[0]), line);
        },
        seconds(5)));
    EXPECT_TRUE(WaitUntil([&] { return appliance.Get("/can/can0/status")["log_filename"] != ""; }, seconds(5)));
    EXPECT_EQ(appliance.Get("/can/can0/status")["status"], "ACTIVE");
    EXPECT_EQ(appliance.Get("/platform/stop"), ReplyOf("0", "OK"));
}

// Ten clients, each holding as many idle connections as one client may,
// lock no one out; one more connection of such a client is closed at once.
TEST(DaemonClientsTest, IdleConnectionsOfTenClientsLockNoOneOut) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    constexpr int kPerClient = 16;
    std::vector<std::unique_ptr<ClientConnections>> clients;
    for (int host = 2; host <= 11; ++host)
        clients.push_back(std::make_unique<ClientConnections>("127.0.0." + std::to_string(host), 8080, kPerClient));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& client : clients) EXPECT_EQ(kPerClient, client->StillOpen(std::chrono::milliseconds(0)));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(200, kelvora::test::HttpRequest(8080, "GET", "/info", "", "", seconds(5)).status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(1));
    EXPECT_EQ(0, ClientConnections("127.0.0.2", 8080, 1).StillOpen(std::chrono::milliseconds(500)));
}

// With a trigger board present the idle daemon only wakes for the board's
// keep-alive and watch, the log flusher and the free-space guard.
TEST(DaemonClientsTest, IdleDaemonSeldomWakesUp) {
    KELVORA_IN_NAMESPACE();
    Appliance appliance;
    ASSERT_TRUE(appliance.Start());
    EXPECT_EQ(appliance.Get("/trigger/software/info")["enabled"], true);
    std::this_thread::sleep_for(seconds(1));
    constexpr int kSpan = 8;
    const long before = kelvora::test::WakeUps(appliance.daemon().pid());
    std::this_thread::sleep_for(seconds(kSpan));
    const double rate = double(kelvora::test::WakeUps(appliance.daemon().pid()) - before) / kSpan;
    std::printf("idle daemon: %.2f wake-ups a second\n", rate);
#ifdef __SANITIZE_THREAD__
    // The race detector's own background thread wakes the process too.
    GTEST_SKIP() << "wake-ups are not the daemon's own under ThreadSanitizer";
#endif
    EXPECT_LE(rate, 2.5);
}
