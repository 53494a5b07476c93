/*
 * Counts the notices refused within the interval since the last one admitted, and hands that count
 * back with the next admitted notice or to take_left_out, both under the mutex.
 */
#include "notice-throttle.h"

namespace log_text {

std::optional<unsigned long> notice_throttle::admit(clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (last && now - *last < interval) {
        ++left_out;
        return std::nullopt;
    }
    last = now;
    const unsigned long before = left_out;
    left_out = 0;
    return before;
}

unsigned long notice_throttle::take_left_out() {
    std::lock_guard<std::mutex> lock(mutex);
    const unsigned long count = left_out;
    left_out = 0;
    return count;
}

}  // namespace log_text
