/*
 * Drives closed-loop HTTP load. RunLoad splits the clients over up to four threads, each running
 * Drive on its own epoll set of non-blocking keep-alive connections. A connection sends a request,
 * waits until CompleteResponse finds a whole response in its buffer, records the latency and sends
 * the next one at once, so it never has more than one request outstanding. Each thread writes only
 * its own ThreadResult. RunLoad merges these after joining and derives the rate and percentiles
 * from the sorted latencies.
 */
#include "load-generator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kPerAddress = 8;
constexpr int kMaxThreads = 4;
// Requests answered in the first moments are not counted.
constexpr std::chrono::milliseconds kWarmUp(300);

struct Connection {
    int fd = -1;
    std::string in;
    clock_type::time_point sent;
    ~Connection() {
        if (fd >= 0) close(fd);
    }
};

int Connect(unsigned short port, int index) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(index / kPerAddress));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    // The socket becomes non-blocking only after connect, so the connect completes before
    // returning, and later recv calls in the epoll loop never block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Length of the complete response at the start of `in`, or 0.
size_t CompleteResponse(const std::string& in) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    size_t length = 0;
    // Walks each header line between the status line and the blank line. Without a Content-Length
    // the length stays 0, so the response is complete at the end of its head.
    for (size_t at = in.find("\r\n"); at < head; at = in.find("\r\n", at + 2)) {
        static constexpr char key[] = "content-length:";
        if (strncasecmp(in.c_str() + at + 2, key, sizeof key - 1) == 0)
            length = std::strtoul(in.c_str() + at + 2 + sizeof key - 1, nullptr, 10);
    }
    // Example: if the blank line starts at offset 36 and Content-Length is 5, the response is
    // complete once 36 + 4 + 5 = 45 bytes are buffered, and any further bytes stay for the next
    // response.
    return in.size() >= head + 4 + length ? head + 4 + length : 0;
}

struct ThreadResult {
    std::vector<double> latencies_ms;
    long errors = 0;
};

void Drive(unsigned short port, const std::string& request, int first, int count, clock_type::time_point begin,
           clock_type::time_point end, ThreadResult& result) {
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Connection>> connections;
    // The time is stamped before the send, so the latency includes the send call. A short or
    // failed send reports false.
    const auto Send = [&](Connection& c) {
        c.sent = clock_type::now();
        return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    };
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Connection>();
        c->fd = Connect(port, first + i);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = c.get();
        // A connection that cannot open, register or send its first request is counted as one
        // error and dropped, and the rest carry on.
        if (c->fd < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, c->fd, &event) != 0 || !Send(*c)) {
            ++result.errors;
            continue;
        }
        connections.push_back(std::move(c));
    }
    const auto counted_from = begin + kWarmUp;
    epoll_event events[64];
    char chunk[16384];
    while (!connections.empty() && clock_type::now() < end) {
        // The 10 ms timeout lets the loop see the end time even when no connection answers.
        const int ready = epoll_wait(poller, events, 64, 10);
        for (int e = 0; e < ready; ++e) {
            auto& c = *static_cast<Connection*>(events[e].data.ptr);
            const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            // A closed or failed connection is removed from epoll but stays in the vector, so its
            // Connection object outlives any pending event pointer.
            if (n <= 0) {
                ++result.errors;
                epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.in.append(chunk, static_cast<size_t>(n));
            const size_t length = CompleteResponse(c.in);
            if (length == 0) continue;
            const auto now = clock_type::now();
            // A response with another status counts as an error but is still timed and followed by
            // a new request.
            if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) ++result.errors;
            // Only responses completed after the warm-up and before the end are timed, matching
            // the window the rate is divided by.
            if (now >= counted_from && now < end)
                result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
            c.in.erase(0, length);
            if (!Send(c)) ++result.errors;
        }
    }
    close(poller);
}

}  // namespace

LoadResult RunLoad(unsigned short port, const std::string& path, int clients, std::chrono::milliseconds duration) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int threads = std::min(clients, kMaxThreads);
    std::vector<ThreadResult> results(threads);
    std::vector<std::thread> workers;
    const auto begin = clock_type::now();
    const auto end = begin + kWarmUp + duration;
    for (int t = 0, first = 0; t < threads; ++t) {
        // For example, 10 clients over 4 threads gives 3, 3, 2, 2. first advances so that each
        // thread gets consecutive indices and thus its own source addresses.
        const int count = clients / threads + (t < clients % threads ? 1 : 0);
        workers.emplace_back(Drive, port, std::cref(request), first, count, begin, end, std::ref(results[t]));
        first += count;
    }
    for (auto& worker : workers) worker.join();
    std::vector<double> all;
    LoadResult load;
    for (const auto& r : results) {
        all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        load.errors += r.errors;
    }
    if (all.empty()) return load;
    std::sort(all.begin(), all.end());
    load.requests = static_cast<long>(all.size());
    load.requests_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(duration).count();
    load.p50_ms = all[all.size() / 2];
    // With 1000 samples, p50 is element 500 and p99 element 990. The min keeps the index in range,
    // so a single sample gives index 0.
    load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return load;
}
