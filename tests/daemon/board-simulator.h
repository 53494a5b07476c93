#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "test-support.h"

namespace kelvora::test {

// Plays a trigger board on the master side of a pseudo-terminal: answers
// the appliance's enquiry (0x05) with 0x06 and keeps every byte it gets.
class BoardSimulator {
public:
    explicit BoardSimulator(Pty& port);
    ~BoardSimulator();
    BoardSimulator(const BoardSimulator&) = delete;
    BoardSimulator& operator=(const BoardSimulator&) = delete;

    void Send(char byte);
    // Every byte received so far, the enquiry included.
    std::string Received() const;

private:
    void Run();

    Pty& port;
    mutable std::mutex mutex;
    std::string received;
    std::atomic<bool> running{true};
    std::thread thread;
};

}  // namespace kelvora::test
