#pragma once

#include <chrono>
#include <string>

namespace kelvora::test {

// A TCP peer on 127.0.0.1 that a capture connects to; it sends what the
// test gives it.
class TcpPeer {
public:
    TcpPeer();
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    unsigned short port() const { return listen_port; }
    // Takes the first connection; false when none came within `timeout`.
    bool Accept(std::chrono::milliseconds timeout);
    void Send(const std::string& bytes);

private:
    int listener = -1;
    int connection = -1;
    unsigned short listen_port = 0;
};

}  // namespace kelvora::test
