#include "trigger-gate.h"

#include <utility>

void TriggerGate::Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
}

void TriggerGate::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    held.clear();
}

TriggerGate::Verdict TriggerGate::PassOrHold(const std::string& source, std::time_t when) {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return Verdict::Refused;
    if (!holding) return Verdict::Pass;
    held.push_back({source, when});
    return Verdict::Held;
}

void TriggerGate::Release(const Action& act) {
    std::unique_lock<std::mutex> lock(mutex);
    // The gate opens only once nothing is held: a trigger that comes while
    // an earlier one is acted on waits its turn and keeps the order.
    while (!closed && !held.empty()) {
        const Held next = std::move(held.front());
        held.pop_front();
        lock.unlock();
        act(next.source, next.when);
        lock.lock();
    }
    holding = false;
}
