/*
 * Drives a probe webserver through hostile input, silent or half-finished clients, descriptor
 * exhaustion, failing resources, concurrent requests, child processes, a restart on a port last
 * held by a killed process, a busy port, and stops that come during a request. RawClient,
 * DescriptorsSpent and Child are scoped helpers whose destructors undo what they set up.
 * RobustnessTest registers the probe under /{command} and /{type}/{name}, so the JSON echo shows
 * which arguments a path produced. Most cases end by checking that an ordinary request is still
 * answered.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "log-capture.h"
#include "probe-server.h"

// Passed to posix_spawn so that spawned processes receive this process's environment.
extern char** environ;

using kelvora::test::HttpRequest;
using kelvora::test::HttpResponse;

namespace {

// A raw client socket on the loopback port, closed on destruction.
class RawClient {
public:
    // Without `now`, the socket is made and Connect comes later.
    explicit RawClient(unsigned short port, bool now = true)
        : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port(port) {
        // The result is kept in connected instead of being thrown, so tests can assert on it or
        // connect later.
        if (now) Connect();
    }
    void Connect() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool Send(const std::string& bytes) {
        // True only when the whole buffer went out in one send; a partial send counts as failure.
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the peer closes or `limit` has passed.
    std::string Receive(std::chrono::milliseconds limit) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The time left is recomputed on each round, so the total wait never passes limit,
            // however the data arrives in pieces.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            // Running out of time, a poll timeout or a poll error each end the wait with whatever
            // text has arrived so far.
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return text;
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // recv returns 0 when the peer closes, which ends the text.
            if (got <= 0) return text;
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    bool connected = false;

private:
    int fd;
    unsigned short port;
};

// Takes every descriptor this process may still open (under a lowered soft
// limit), gives them back and the limit on destruction.
class DescriptorsSpent {
public:
    DescriptorsSpent() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        // The soft limit is lowered to at most 4096 so that the open loop ends quickly; saved
        // keeps the old limit for the destructor to restore.
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &lowered);
        // Opens /dev/null until open fails; errno then tells why, and EMFILE means the descriptor
        // table is full.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        error = errno;
    }
    ~DescriptorsSpent() {
        for (const int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorsSpent(const DescriptorsSpent&) = delete;
    DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;
    int error = 0;

private:
    rlimit saved{};
    std::vector<int> taken;
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, server threads included, in seconds: 1 s and
    // 250000 µs give 1.25.
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A child program (sleep) that inherits whatever is not close-on-exec;
// killed and reaped on destruction.
class Child {
public:
    Child() {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        // On failure pid is -1, and the destructor then skips kill and waitpid.
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The sockets among the child's open descriptors.
    std::vector<std::string> Sockets() const {
        std::vector<std::string> found;
        std::error_code ec;
        // The error_code overloads turn a missing or unreadable /proc directory into an empty list
        // instead of an exception.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
            // Descriptors that are sockets link to text starting with "socket:"; each one found is
            // recorded as its descriptor number and link target.
            if (target.rfind("socket:", 0) == 0) found.push_back(entry.path().filename().string() + " " + target);
        }
        return found;
    }
    pid_t pid = -1;
};

class RobustnessTest : public kelvora::test::ProbeServerTest {
protected:
    // Two patterns, so one-part paths fill command and two-part paths fill type and name.
    void SetUp() override { Register({"/{command}", "/{type}/{name}"}); }

    void ExpectServing() {
        const auto response = Get("/info?after=1");
        EXPECT_EQ(200, response.status);
        // The echo holds both the query argument and the path argument, with keys sorted.
        EXPECT_EQ(R"({"after":"1","command":"info"})", response.body);
    }
};

}  // namespace

TEST_F(RobustnessTest, BadInputIsAnsweredOrClosedAndServingGoesOn) {
    kelvora::test::ServerRun run(server);
    const std::string huge(200000, 'a');
    const auto manyArgs = [](int count, const std::string& separator) {
        std::string text;
        for (int i = 0; i < count; ++i) text += separator + "a" + std::to_string(i) + "=" + std::to_string(i);
        return text;
    };
    const auto multipart = [](const std::string& name, const std::string& value) {
        return "--bb\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
    };
    const struct {
        std::string name, method, target, body, type;
        int status;            // 0: an error status (400 and up) or a closed connection
        size_t arguments = 0;  // in the echo of an answered request, when not 0
    } cases[] = {
        {"long path", "GET", "/" + huge, "", "", 0},
        {"long query", "GET", "/info?x=" + huge, "", "", 0},
        {"many query arguments", "GET", "/info?" + manyArgs(300, "&"), "", "", 200, 301},
        {"too many query arguments", "GET", "/info?" + manyArgs(5000, "&"), "", "", 0},
        {"many form arguments", "POST", "/info", manyArgs(50000, "&"), "application/x-www-form-urlencoded", 200, 50001},
        {"bad escape in path", "GET", "/%zz", "", "", 200},
        {"cut escape in path", "GET", "/a%2", "", "", 200},
        {"lone percent", "GET", "/%", "", "", 200},
        {"bad escape in query", "GET", "/info?x=%G1&y=%", "", "", 200},
        {"NUL escape", "GET", "/info?x=%00y", "", "", 200},
        {"bad escape in form", "POST", "/info", "x=%zz&y=%4", "application/x-www-form-urlencoded", 200},
        {"long form", "POST", "/info", "x=" + huge, "application/x-www-form-urlencoded", 200},
        {"oversized form", "POST", "/info", "x=" + std::string(2 * 1024 * 1024, 'b'),
         "application/x-www-form-urlencoded", 413},
        {"oversized other body", "PUT", "/info", std::string(2 * 1024 * 1024, 'b'), "application/octet-stream", 200},
        {"oversized multipart", "POST", "/info", multipart("x", std::string(2 * 1024 * 1024, 'b')) + "--bb--\r\n",
         "multipart/form-data; boundary=bb", 413},
        // A part cut short is not taken for the whole value.
        {"multipart cut within a part", "PATCH", "/info", multipart("x", "ab"), "multipart/form-data; boundary=bb",
         400},
        {"multipart without boundary", "POST", "/info", multipart("x", "ab") + "--bb--\r\n", "multipart/form-data",
         400},
    };
    // A case whose status is 0 accepts either a closed connection or any status of 400 and up; a
    // non-zero arguments value counts the echoed keys, for example 300 query arguments plus
    // command give 301.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = HttpRequest(port, c.method, c.target, c.body, c.type);
        if (c.status == 0)
            EXPECT_TRUE(response.status == 0 || response.status >= 400) << response.status;
        else
            EXPECT_EQ(c.status, response.status);
        if (c.arguments != 0) {
            EXPECT_EQ(c.arguments, kelvora::test::ParseReply(response.body).size());
        }
        // Each case must leave the server answering ordinary requests.
        ExpectServing();
    }
}

TEST_F(RobustnessTest, DecodingKeepsInvalidEscapes) {
    kelvora::test::ServerRun run(server);
    const struct {
        std::string method, target, body;
        std::string reply;
    } cases[] = {
        {"GET", "/%zz", "", R"({"command":"%zz"})"},
        {"GET", "/a%2", "", R"({"command":"a%2"})"},
        {"POST", "/info", "x=%zz&y=%4&z=%4a", R"({"command":"info","x":"%zz","y":"%4","z":"J"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        // Invalid or cut-off escapes such as %zz, %4 and a%2 stay as written, while the valid %4a
        // decodes to J.
        const auto response = HttpRequest(port, c.method, c.target, c.body, "application/x-www-form-urlencoded");
        EXPECT_EQ(c.reply, response.body);
    }
}

TEST_F(RobustnessTest, SilentClientsDoNotHoldBackOthers) {
    kelvora::test::ServerRun run(server);
    // One client sends nothing, one sends headers without the closing blank line, and one sends
    // bytes that are not HTTP; a normal request must still be answered within five seconds.
    RawClient silent(port);
    RawClient halfway(port);
    ASSERT_TRUE(silent.connected);
    ASSERT_TRUE(halfway.connected);
    ASSERT_TRUE(halfway.Send("GET /info HTTP/1.1\r\nHost: x\r\n"));
    RawClient garbage(port);
    ASSERT_TRUE(garbage.Send("\x01\x02 nonsense \r\n\r\n"));
    const auto response = HttpRequest(port, "GET", "/info", "", "", std::chrono::seconds(5));
    EXPECT_EQ(200, response.status);
}

// Out of descriptors, a waiting client cannot be taken in: the server must
// not spin on it, nor log each try, and takes it in once one is free.
TEST_F(RobustnessTest, AcceptWithoutDescriptorsBacksOff) {
    kelvora::test::LogCapture log;
    kelvora::test::ServerRun run(server);
    ExpectServing();
    // Its socket is made before the last descriptor goes.
    RawClient waiting(port, false);
    double cpu = 0;
    {
        DescriptorsSpent spent;
        // EMFILE shows that the descriptor table itself is full, not that open failed for another
        // reason.
        ASSERT_EQ(EMFILE, spent.error);
        // The socket already exists, so connecting needs no new descriptor; the server, in the
        // same process, has none left to accept it with.
        waiting.Connect();
        ASSERT_TRUE(waiting.connected);
        // CPU time over one idle second shows whether the server loops on the accept it cannot
        // complete: more than 0.3 s fails.
        const double before = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu = CpuSeconds() - before;
    }
    EXPECT_LT(cpu, 0.3) << "CPU seconds spent in one second without descriptors";
    size_t notices = 0;
    // Counts the lines containing "accepting connection": at least one notice, and at most two in
    // about a second.
    for (const auto& line : log.Lines()) notices += line.find("accepting connection") != std::string::npos;
    EXPECT_GE(notices, 1u) << log.Text();
    EXPECT_LE(notices, 2u) << "lines in about a second";
    // DescriptorsSpent has given its descriptors back, so the waiting connection must now be
    // accepted and answered.
    ASSERT_TRUE(waiting.Send("GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // rfind with position 0 tests whether the reply starts with the status line.
    EXPECT_EQ(0u, waiting.Receive(std::chrono::seconds(5)).rfind("HTTP/1.1 200", 0));
    ExpectServing();
}

TEST_F(RobustnessTest, FailingResourceGetsAnErrorAndServingGoesOn) {
    // The type argument picks the failure: a standard exception, a thrown int, a null response, or
    // success.
    probe.behaviour = [](const httpserver::http_request& request) -> std::shared_ptr<httpserver::http_response> {
        const std::string what = request.get_args().at("type");
        if (what == "throw") throw std::runtime_error("broken");
        if (what == "throw-int") throw 7;
        if (what == "null") return nullptr;  // "/info" has no "type": at() throws
        return std::make_shared<httpserver::string_response>("fine");
    };
    kelvora::test::ServerRun run(server);
    const struct {
        std::string path;
        int status;
    } cases[] = {{"/throw/x", 500}, {"/throw-int/x", 500}, {"/null/x", 500}, {"/info", 500}, {"/ok/x", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto response = Get(c.path);
        EXPECT_EQ(c.status, response.status);
        // No response, failed or not, may carry an access-control-allow-origin header.
        EXPECT_EQ(0u, response.headers.count("access-control-allow-origin"));
        // A good request right after each failure must still succeed.
        EXPECT_EQ("fine", Get("/ok/x").body);
    }
}

TEST_F(RobustnessTest, RequestsAreServedOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    probe.behaviour = [&](const httpserver::http_request&) {
        // Raises most to the highest number of renders seen running at once; a failed
        // compare_exchange_weak reloads seen, and the loop retries only while this count is still
        // higher.
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Each render lasts 100 ms, so renders that overlapped would push most above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --inside;
        return std::make_shared<httpserver::string_response>("done");
    };
    kelvora::test::ServerRun run(server);
    std::vector<HttpResponse> responses(5);
    std::vector<std::thread> clients;
    for (auto& response : responses) clients.emplace_back([&response, this] { response = Get("/slow"); });
    for (auto& client : clients) client.join();
    for (const auto& response : responses) EXPECT_EQ("done", response.body);
    // Five clients at once, yet most is 1, so renders never ran side by side.
    EXPECT_EQ(1, most.load());
}

TEST_F(RobustnessTest, ChildrenInheritNoSocketOfTheServer) {
    std::mutex mutex;
    std::unique_ptr<Child> during;
    // The child is spawned from inside a request, while the server holds its listener, the idle
    // client's connection and the request's own connection. The mutex is needed because during is
    // written on the server's thread and read on the test thread.
    probe.behaviour = [&](const httpserver::http_request&) {
        std::lock_guard<std::mutex> lock(mutex);
        during = std::make_unique<Child>();
        return std::make_shared<httpserver::string_response>("spawned");
    };
    kelvora::test::ServerRun run(server);
    RawClient idle(port);
    ASSERT_EQ("spawned", Get("/spawn").body);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_NE(nullptr, during);
    ASSERT_GT(during->pid, 0);
    // An empty socket list means none of the server's sockets were handed on to the child.
    EXPECT_EQ(std::vector<std::string>{}, during->Sockets());
}

TEST_F(RobustnessTest, RestartedServerListensWhileOldChildrenRun) {
    int out[2];
    // The helper prints its child's pid on this pipe; the dup2 file action makes the write end the
    // helper's standard output.
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    char* argv[] = {const_cast<char*>(RESTART_HELPER), const_cast<char*>(portText.c_str()), nullptr};
    pid_t helper = -1;
    const int spawned = posix_spawn(&helper, RESTART_HELPER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(0, spawned);
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    char chunk[64];
    // Reads until a newline arrives, a poll waits ten seconds without data, or the pipe reaches
    // end of file.
    while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) > 0) {
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        line.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    // The old daemon dies without closing anything; its capture lives on.
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    // The line holds the pid of the helper's sleep, which outlives the killed helper.
    const pid_t capture = static_cast<pid_t>(std::atol(line.c_str()));
    ASSERT_GT(capture, 0) << line;
    // The port was last served by the killed helper, whose sleep child still runs; this server
    // must still be able to start on it and serve.
    EXPECT_NO_THROW(server.start(false));
    ExpectServing();
    server.stop();
    // The leftover sleep is not this process's child, so it is killed without being reaped.
    kill(capture, SIGKILL);
}

TEST_F(RobustnessTest, BusyPortIsReportedByStart) {
    // first holds the port, so the fixture's server finds it busy.
    httpserver::webserver first{httpserver::create_webserver(port)};
    ASSERT_TRUE(first.start(false));
    // Start on a busy port throws std::system_error and leaves the server not running.
    EXPECT_THROW(server.start(false), std::system_error);
    EXPECT_FALSE(server.is_running());
    EXPECT_TRUE(first.stop());
    // Stopping a server that is already stopped returns false.
    EXPECT_FALSE(first.stop());
    // Once the port is free, the same server object that failed to start can start and serve.
    EXPECT_TRUE(server.start(false));
    ExpectServing();
}

// A stop that comes while a request is being answered lets that reply reach
// its client (the daemon's stop ends a running archive and its client waits
// for the failure reply); a client that holds its request unfinished holds
// the stop only briefly.
TEST_F(RobustnessTest, StopLetsTheRequestInProgressBeAnswered) {
    std::atomic<bool> rendering{false};
    probe.behaviour = [&](const httpserver::http_request&) {
        rendering = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return std::make_shared<httpserver::string_response>("made while stopping");
    };
    ASSERT_TRUE(server.start(false));
    RawClient unfinished(port);
    ASSERT_TRUE(unfinished.connected);
    // Content-Length promises 100 bytes but only four are sent, so this request stays unfinished
    // while the stop runs.
    ASSERT_TRUE(unfinished.Send("POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npart"));
    auto reply = std::async(std::launch::async, [this] { return Get("/slow"); });
    // Waiting until render has begun makes the stop come in the middle of the request.
    ASSERT_TRUE(kelvora::test::WaitUntil([&] { return rendering.load(); }, std::chrono::seconds(10)));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.stop());
    // The stop must end within two seconds even though the unfinished client never completes its
    // body.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    const HttpResponse response = reply.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "made while stopping");
    // Status 0 means no connection could be made.
    EXPECT_EQ(Get("/info").status, 0) << "the port is closed";
}

// A stop given the time answers a request that takes longer than the
// server's own short bound; a request that comes meanwhile, also on a
// connection kept alive, is not served, and that connection is closed.
TEST_F(RobustnessTest, StopWithTimeAnswersALongRequestAndServesNoNewOne) {
    std::atomic<bool> rendering{false};
    probe.behaviour = [&](const httpserver::http_request& request) {
        // Only /slow takes 900 ms; the kept-alive requests to /info are answered at once.
        if (request.get_path() != "/slow") return std::make_shared<httpserver::string_response>("quick");
        rendering = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        return std::make_shared<httpserver::string_response>("made while stopping");
    };
    ASSERT_TRUE(server.start(false));
    RawClient kept(port);
    ASSERT_TRUE(kept.Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The first request on the kept connection is answered, and the connection stays open for a
    // second one.
    ASSERT_NE(kept.Receive(std::chrono::milliseconds(500)).find("quick"), std::string::npos);
    auto reply = std::async(std::launch::async, [this] { return Get("/slow"); });
    ASSERT_TRUE(kelvora::test::WaitUntil([&] { return rendering.load(); }, std::chrono::seconds(10)));
    const auto began = std::chrono::steady_clock::now();
    // The stop runs on its own thread, since it blocks, with a three-second allowance that is
    // longer than the slow render.
    auto stopped = std::async(std::launch::async, [this] { return server.stop(std::chrono::seconds(3)); });
    // The pause lets the stop begin before the kept connection sends its second request.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(kept.Send("GET /info HTTP/1.1\r\nHost: x\r\n\r\n"));
    const HttpResponse response = reply.get();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "made while stopping");
    EXPECT_TRUE(stopped.get());
    // The stop finishes within two seconds, once the 900 ms render ends, without using the whole
    // three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    // The second request on the kept connection gets no reply, and the connection is closed.
    EXPECT_EQ(kept.Receive(std::chrono::seconds(1)), "") << "closed unanswered";
    EXPECT_EQ(Get("/info").status, 0) << "the port is closed";
}
