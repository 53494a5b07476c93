// Measures the REST path against a bare libmicrohttpd server with the same
// flags and the same reply, under the same keep-alive load in one run:
// requests per second, p50/p99 latency and the ratios, on /info and on a
// device's status, at 1, 8 and 64 clients. The two servers take turns, so
// that other load on the machine meets both alike.
// Run by hand: kelvora-rest-bench [seconds per turn (2)] [turns (3)].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api.h"
#include "bare-server.h"
#include "data-json.h"
#include "destinations.h"
#include "lib-http-server.h"
#include "load-generator.h"
#include "platform.h"
#include "trace-can-interface.h"

// Each call returns a new DataJSON.
std::shared_ptr<DataInterface> DataInterface::GetInstance() { return std::make_shared<DataJSON>(); }

namespace {

constexpr unsigned short kOurPort = 18080;
// If this port is taken, bare_server_start returns null and the run ends with an error.
constexpr unsigned short kBarePort = 18081;

// A CAN device that is never started: its status is a real reply document.
class BenchCAN : public TraceCANInterface {
public:
    BenchCAN() : TraceCANInterface("can0") {}
    std::string StartAsc() override { return Reply("1", "unused"); }
    std::string StartPcapng() override { return Reply("1", "unused"); }
    std::string SetSpeed(const std::string&) override { return OkReply(); }
    std::string GetSpeed() const override { return "500000"; }
};

// The REST plug-in as the daemon runs it, and a way to end it.
class BenchServer : public LibHTTPServer {
public:
    using LibHTTPServer::LibHTTPServer;
    // main polls this so that no request is sent before the REST server runs.
    bool Running() { return server.is_running(); }
};

// The body of one GET, or empty.
std::string Fetch(unsigned short port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // Connection: close makes the server end the stream, so reading until recv returns 0
        // collects the whole reply.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) in.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    const size_t head = in.find("\r\n\r\n");
    // Everything after the head is the body. A reply without a head, or no reply at all, yields an
    // empty string.
    return head == std::string::npos ? std::string() : in.substr(head + 4);
}

struct Sum {
    double rps = 0, p50 = 0, p99 = 0;
    long errors = 0;
    // Each turn adds a 1/turns share, so after all turns rps, p50 and p99 are means, while errors
    // are totals.
    void Add(const LoadResult& r, int turns) {
        rps += r.requests_per_second / turns;
        p50 += r.p50_ms / turns;
        p99 += r.p99_ms / turns;
        errors += r.errors;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Fractional seconds are allowed, so 0.5 gives a 500 ms turn.
    const auto turn = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 2.0)));
    const int turns = argc > 2 ? std::atoi(argv[2]) : 3;
    char dir[] = "/tmp/kelvora-rest-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    // Every destination points into the temporary folder, which is removed at the end.
    TRACE_DESTINATION = std::string(dir) + "/trace/";
    SETTINGS_DESTINATION = std::string(dir) + "/settings.json";
    PLATFORM_DESTINATION = std::string(dir) + "/platforms/";

    BenchCAN can;
    std::map<std::string, TraceInterface*> traces{{"can0", &can}};
    std::map<std::string, TriggerInterface*> triggers;
    Platform platform(traces);
    API api(traces, triggers, platform);
    BenchServer ours(api, kOurPort);
    // These are the daemon's URL patterns, in the daemon's order.
    for (const char* url :
         {"/platform/{platform_command}", "/platform/{platform_command}/{platform_command_detail}",
          "/set_format/{device_type}/{type_format}", "/get_format/{device_type}", "/trigger/{trigger_command}",
          "/trigger/{trigger_device}/{trigger_device_command}",
          "/trigger/{trigger_device}/{trigger_device_command}/{trigger_value}", "/{type}/{type_command}",
          "/{type}/{device_name}/{device_command}", "/{type}/{device_name}/{device_command}/{value}", "/{command}"})
        ours.RegisterURL(url);
    // Start blocks while serving, so it runs on its own thread, which is joined after Stop.
    std::thread serving([&] { ours.Start(); });
    while (!ours.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string status_path = "/can/can0/status";
    const std::string info = Fetch(kOurPort, "/info");
    const std::string status = Fetch(kOurPort, status_path);
    // The bare server gets exactly the bodies ours returned. info and status live until main
    // returns, so they outlive it.
    bare_server* bare = bare_server_start(kBarePort, info.c_str(), status.c_str());
    // An empty or differing body would compare unlike work, so the run stops before any load.
    if (info.empty() || status.empty() || bare == nullptr || Fetch(kBarePort, status_path) != status) {
        std::fprintf(stderr, "kelvora-rest-bench: the servers do not answer alike\n");
        return 1;
    }

    std::printf("%.1f s per turn, %d turns per server, taking turns\n", turn.count() / 1000.0, turns);
    std::printf("%-18s %7s | %9s %7s %7s | %9s %7s %7s | %6s\n", "path", "clients", "bare r/s", "p50 ms", "p99 ms",
                "ours r/s", "p50 ms", "p99 ms", "ratio");
    int failures = 0;
    for (const std::string& path : {std::string("/info"), status_path}) {
        for (const int clients : {1, 8, 64}) {
            Sum b, o;
            for (int t = 0; t < turns; ++t) {
                // Alternate which server goes first.
                if (t % 2 == 0) b.Add(RunLoad(kBarePort, path, clients, turn), turns);
                o.Add(RunLoad(kOurPort, path, clients, turn), turns);
                if (t % 2 == 1) b.Add(RunLoad(kBarePort, path, clients, turn), turns);
            }
            // The ratio column is ours divided by bare in requests per second, or 0 when the bare
            // server served nothing.
            std::printf("%-18s %7d | %9.0f %7.3f %7.3f | %9.0f %7.3f %7.3f | %6.2f\n", path.c_str(), clients, b.rps,
                        b.p50, b.p99, o.rps, o.p50, o.p99, b.rps > 0 ? o.rps / b.rps : 0.0);
            // Any error from either server marks this row as failed and makes the exit status 1.
            if (b.errors + o.errors != 0) {
                std::printf("  errors: bare %ld, ours %ld\n", b.errors, o.errors);
                ++failures;
            }
            std::fflush(stdout);
        }
    }
    bare_server_stop(bare);
    // Stopping ours lets Start return on the serving thread, so the join that follows can finish.
    ours.Stop();
    serving.join();
    std::filesystem::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
