#include "stop-event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopEvent::StopEvent() : event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
    if (event >= 0) close(event);
}

void StopEvent::Set() {
    // The first call counts: what the stop allows is measured from it.
    std::chrono::steady_clock::rep unset = 0;
    set_at.compare_exchange_strong(unset, std::chrono::steady_clock::now().time_since_epoch().count());
    set = true;
    // Never read: the counter stays above zero, so every later poll sees it.
    const std::uint64_t one = 1;
    if (event >= 0) (void)!write(event, &one, sizeof one);
}

bool StopEvent::IsSet() const { return set; }

std::chrono::steady_clock::time_point StopEvent::SetAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(set_at.load()));
}
