#include "trigger-gate.h"

#include <utility>

void TriggerGate::Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
}

bool TriggerGate::PassOrHold(const std::string& source, std::time_t when) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!holding) return true;
    held.push_back({source, when});
    return false;
}

void TriggerGate::Release(const Action& act) {
    std::unique_lock<std::mutex> lock(mutex);
    // The gate opens only once nothing is held: a trigger that comes while
    // an earlier one is acted on waits its turn and keeps the order.
    while (!held.empty()) {
        const Held next = std::move(held.front());
        held.pop_front();
        lock.unlock();
        act(next.source, next.when);
        lock.lock();
    }
    holding = false;
}
