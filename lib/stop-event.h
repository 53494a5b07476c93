#pragma once

#include <atomic>
#include <chrono>

#include "export.h"

// A one-way signal between threads that a poll can wait on: once Set, its
// descriptor stays readable for good.
class KELVORA_API StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Set();
    bool IsSet() const;
    // When Set was first called; meaningful once IsSet.
    std::chrono::steady_clock::time_point SetAt() const;
    // Readable once Set; -1 when no descriptor could be made (IsSet still works).
    int fd() const { return event; }

private:
    const int event;
    std::atomic<std::chrono::steady_clock::rep> set_at{0};
    std::atomic<bool> set{false};
};
