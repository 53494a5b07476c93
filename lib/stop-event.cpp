#include "stop-event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopEvent::StopEvent() : event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
    if (event >= 0) close(event);
}

void StopEvent::Set() {
    set = true;
    // Never read: the counter stays above zero, so every later poll sees it.
    const std::uint64_t one = 1;
    if (event >= 0) (void)!write(event, &one, sizeof one);
}

bool StopEvent::IsSet() const { return set; }
