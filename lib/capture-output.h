#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "export.h"

// Copies a text capture's output from its pipe to the device's log.
//
// Reads do not block: the pipe is polled only when it is empty. The copy
// ends on the end of the output, or when the pipe stays quiet once the
// device has stopped or replaced that capture (`capture_pid` no longer names
// it) or is closing: an orphaned child of the tool may hold the pipe open.
// At the end of the output it waits for the tool to go and clears
// `capture_pid`, so the device no longer reports tracing.
//
// A negative id stands for a tool that was reaped already: the device still
// traces until its output is copied, but that id is never waited for.
class KELVORA_API CaptureOutput {
public:
    using Sink = std::function<void(const char* data, size_t size)>;

    CaptureOutput(std::atomic<int>& capture_pid, const std::atomic<bool>& closing, std::string label);
    CaptureOutput(const CaptureOutput&) = delete;
    CaptureOutput& operator=(const CaptureOutput&) = delete;

    // Hands each chunk of the capture `watched` read from `fd` to `sink`
    // until the copy ends. The caller keeps and closes `fd`.
    void Copy(int fd, int watched, const Sink& sink) const;

private:
    // The output has ended: waits for the tool to go, then clears its id.
    void AwaitEnd(int watched) const;

    std::atomic<int>& capture_pid;
    const std::atomic<bool>& closing;
    const std::string label;
};
