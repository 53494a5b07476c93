/*
 * Runs a thread that reads the pseudo-terminal one byte at a time, appends each byte to a
 * mutex-guarded buffer and answers each 0x05 with 0x06. The destructor clears the running flag and
 * joins, so the loop ends within one 20 ms read.
 */
#include "board-simulator.h"

#include <chrono>

namespace kelvora::test {

BoardSimulator::BoardSimulator(Pty& port) : port(port), thread(&BoardSimulator::Run, this) {}

BoardSimulator::~BoardSimulator() {
    running = false;
    thread.join();
}

void BoardSimulator::Send(char byte) { port.Write(std::string(1, byte)); }

std::string BoardSimulator::Received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void BoardSimulator::Run() {
    while (running) {
        const std::string byte = port.Read(std::chrono::milliseconds(20), 1);
        if (byte.empty()) continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            received += byte;
        }
        if (byte[0] == '\x05') Send('\x06');
    }
}

}  // namespace kelvora::test
