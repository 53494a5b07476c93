// Many, hostile or broken clients: connection limits per client and in
// total, and what their requests may put into the log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "client-connections.h"
#include "log-capture.h"
#include "probe-server.h"

using kelvora::test::ClientConnections;
using kelvora::test::HttpRequest;
using kelvora::test::LogCapture;
using namespace std::chrono_literals;

namespace {

constexpr int kPerClient = 4;
constexpr int kTotal = 10;

// One raw request on its own connection, answered or dropped.
void SendRaw(unsigned short port, const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        char reply[4096];
        // The two-second receive timeout keeps a server that holds the connection open from
        // blocking the test; the loop drains the reply until the peer closes or the wait runs out.
        timeval wait{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (recv(fd, reply, sizeof reply, 0) > 0) {
        }
    }
    close(fd);
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> found;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
                 [&](const std::string& line) { return line.find(word) != std::string::npos; });
    return found;
}

class ClientsTest : public ::testing::Test {
protected:
    const unsigned short port = kelvora::test::FreePort();
    kelvora::test::ProbeResource probe;
    // The limits passed to create_webserver are the ones these tests probe: kTotal across all
    // clients and kPerClient for each source address.
    httpserver::webserver server{
        httpserver::create_webserver(port).max_connections(kTotal).per_IP_connection_limit(kPerClient)};

    void SetUp() override { ASSERT_TRUE(server.register_resource("/{command}", &probe, false)); }

    // A request from 127.0.0.1 is answered within a second.
    void ExpectServedAtOnce() {
        const auto began = std::chrono::steady_clock::now();
        // A one-second client timeout, together with the elapsed-time check, makes a request that
        // waits in line fail the test instead of just running slowly.
        const auto response = HttpRequest(port, "GET", "/info", "", "", 1s);
        EXPECT_EQ(200, response.status);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    }
};

}  // namespace

TEST_F(ClientsTest, AClientOverItsLimitIsRefusedAtOnceAndOthersAreServed) {
    LogCapture log;
    kelvora::test::ServerRun run(server);
    {
        ClientConnections hog("127.0.0.2", port, 200);
        ASSERT_EQ(200, hog.Connected());
        EXPECT_EQ(kPerClient, hog.StillOpen(300ms));
        ExpectServedAtOnce();
    }
    // Closed connections give their places back, once the server saw them close.
    EXPECT_TRUE(kelvora::test::WaitUntil(
        [&] { return ClientConnections("127.0.0.2", port, kPerClient).StillOpen(200ms) == kPerClient; }, 5s));
    // After the hog's connections close, a fresh set of four from the same address must all stay
    // open once the server notices, within five seconds. The 196 refused connections may then
    // yield at most two log lines containing "HTTP server".
    ExpectServedAtOnce();
    // 196 refusals, but only a line or two about them.
    EXPECT_LE(LinesWith(log.Lines(), "HTTP server").size(), 2u) << log.Text();
}

// Beyond the total, new connections wait unserved until places free up.
TEST_F(ClientsTest, AllClientsTogetherStayWithinTheTotal) {
    kelvora::test::ServerRun run(server);
    std::vector<std::unique_ptr<ClientConnections>> clients;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SCOPED_TRACE(source);
        clients.push_back(std::make_unique<ClientConnections>(source, port, kPerClient));
        EXPECT_EQ(kPerClient, clients.back()->StillOpen(100ms));
    }
    // Three clients at four connections each ask for 12 places against a total of 10, so every
    // place is taken.
    static_assert(3 * kPerClient > kTotal);
    // Status 0 means the request got no answer within its one-second timeout, since no place is
    // free for it.
    EXPECT_EQ(0, HttpRequest(port, "GET", "/info", "", "", 1s).status);
    // Destroying the clients closes their connections, and the freed places must let a new request
    // through at once.
    clients.clear();
    ExpectServedAtOnce();
}

TEST_F(ClientsTest, RequestTextReachesTheLogEscaped) {
    // The resource throws with the request path in its message, so the logged line contains the
    // path twice, once as the request and once in the exception text.
    probe.behaviour = [](const httpserver::http_request& request) -> std::shared_ptr<httpserver::http_response> {
        throw std::runtime_error("cannot serve " + request.get_path());
    };
    LogCapture log;
    kelvora::test::ServerRun run(server);
    const struct {
        std::string target, logged;
    } cases[] = {
        {"/x%0A[12:00:00]%20forged%0D", R"(/x\n[12:00:00] forged\r)"},
        {"/tab%09bell%07del%7Fback%5C", R"(/tab\tbell\x07del\x7fback\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The exception becomes a 500 reply, and the logged line must escape the decoded control
        // characters.
        EXPECT_EQ(500, HttpRequest(port, "GET", c.target).status);
        // Failures are logged at most once a second.
        std::this_thread::sleep_for(1100ms);
    }
    // No logged line may contain a raw control byte below 0x20 or DEL, so a path cannot forge or
    // break log lines.
    const auto lines = log.Lines();
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.end(), std::find_if(line.begin(), line.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }));
    }
    // Each target must appear in exactly one line in its escaped form, for example %0A as \n and
    // %07 as \x07, both after GET and after "cannot serve".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // In the path and again in the exception's text.
        EXPECT_EQ(1u, LinesWith(lines, "GET " + c.logged + " failed: cannot serve " + c.logged).size()) << log.Text();
    }
}

TEST_F(ClientsTest, NoticesOfFloodingClientsAreLoggedAtABoundedRate) {
    probe.behaviour = [](const httpserver::http_request& request) -> std::shared_ptr<httpserver::http_response> {
        // command comes from the /{command} pattern, so /fail throws and any other path is
        // answered with "fine".
        if (request.get_args().at("command") == "fail") throw std::runtime_error("broken");
        return std::make_shared<httpserver::string_response>("fine");
    };
    LogCapture log;
    kelvora::test::ServerRun run(server);
    const struct {
        std::string name, request, word;
    } cases[] = {
        {"malformed header", "GET /info HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP server"},
        {"failing request", "GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Thirty bad requests in quick succession must produce a single log line; a 31st request
        // after the one-second pause gives a second line that reports the 29 held back.
        for (int i = 0; i < 30; ++i) SendRaw(port, c.request);
        EXPECT_EQ(1u, LinesWith(log.Lines(), c.word).size()) << log.Text();
        std::this_thread::sleep_for(1100ms);
        SendRaw(port, c.request);
        const auto lines = LinesWith(log.Lines(), c.word);
        ASSERT_EQ(2u, lines.size()) << log.Text();
        EXPECT_NE(std::string::npos, lines.back().find("(29 more left out)")) << lines.back();
        // Normal requests are still served after each flood.
        EXPECT_EQ("fine", HttpRequest(port, "GET", "/ok").body);
    }
}
