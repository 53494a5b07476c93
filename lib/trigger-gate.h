#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "export.h"

// Lets triggers through to their action, or holds them while the appliance
// is not ready to act (devices still being found). Held triggers keep the
// moment they fired and are acted on in the order they came. Nobody waits
// at the gate: a held trigger returns at once.
class KELVORA_API TriggerGate {
public:
    using Action = std::function<void(const std::string& source, std::time_t when)>;

    TriggerGate() = default;
    TriggerGate(const TriggerGate&) = delete;
    TriggerGate& operator=(const TriggerGate&) = delete;

    // From now on triggers are held.
    void Hold();
    // True when the caller acts on the trigger now; false when it is held.
    bool PassOrHold(const std::string& source, std::time_t when);
    // Acts with `act` on every held trigger, those that come meanwhile
    // included, on the calling thread; then lets triggers through.
    void Release(const Action& act);

private:
    struct Held {
        std::string source;
        std::time_t when;
    };

    std::mutex mutex;
    bool holding = false;
    std::deque<Held> held;
};
