#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace log_text {

// Bounds how often one kind of notice reaches the log: at most one per
// interval. Clients can cause such notices at will, and nothing else would
// keep them from filling the log volume.
class notice_throttle {
public:
    using clock = std::chrono::steady_clock;

    explicit notice_throttle(clock::duration interval = std::chrono::seconds(1)) : interval(interval) {}

    // When a notice may be logged now: how many were left out since the
    // last one logged. Empty when this one is to be left out as well.
    std::optional<unsigned long> admit(clock::time_point now = clock::now());
    // Notices left out since the last one logged; counts them as reported.
    unsigned long take_left_out();

private:
    const clock::duration interval;
    std::mutex mutex;
    std::optional<clock::time_point> last;
    unsigned long left_out = 0;
};

}  // namespace log_text
