#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelvora::test {

// Idle TCP connections to a loopback port, all from one source address
// (any of 127.0.0.0/8), as one client holding many connections open.
// Closed on destruction.
class ClientConnections {
public:
    // Connects `count` times; connections the server refuses still count.
    ClientConnections(const std::string& source, unsigned short port, int count);
    ~ClientConnections();
    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // How many connections were established at all.
    int Connected() const;
    // How many of them the server has not closed after `settle`.
    int StillOpen(std::chrono::milliseconds settle);

private:
    std::vector<int> fds;
};

}  // namespace kelvora::test
