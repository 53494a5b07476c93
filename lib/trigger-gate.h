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

    enum class Verdict { Pass, Held, Refused };

    // From now on triggers are held.
    void Hold();
    // For good: triggers held or to come are dropped (the daemon stops).
    void Close();
    // Pass: the caller acts on the trigger now. Held: it is kept for
    // Release. Refused: the gate is closed and nothing acts on it.
    Verdict PassOrHold(const std::string& source, std::time_t when);
    // Acts with `act` on every held trigger, those that come meanwhile
    // included, on the calling thread; then lets triggers through, unless
    // the gate was closed.
    void Release(const Action& act);

private:
    struct Held {
        std::string source;
        std::time_t when;
    };

    std::mutex mutex;
    bool holding = false;
    bool closed = false;
    std::deque<Held> held;
};
