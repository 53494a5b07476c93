#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The TCP peer that nc connects to: listens on `address` (in the network
// namespace of the constructing thread), accepts one connection, sends
// `payload` after `delay`, then closes it, or holds it open until destroyed.
class TcpPeer {
public:
    TcpPeer(const std::string& address, std::string payload, std::chrono::milliseconds delay, bool hold_open);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    unsigned short port() const { return listen_port; }
    // True once a connection was accepted within `timeout`.
    bool WaitForConnection(std::chrono::milliseconds timeout);
    // True once the payload was sent and the connection closed within `timeout`.
    bool WaitForClose(std::chrono::milliseconds timeout);

private:
    void Serve();
    // Waits up to `pause`; true when the peer is being destroyed.
    bool Stopping(std::chrono::milliseconds pause);

    const std::string payload;
    const std::chrono::milliseconds delay;
    const bool hold_open;
    int listen_fd = -1;
    unsigned short listen_port = 0;

    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool connected = false;
    bool closed = false;
    std::thread server;
};
