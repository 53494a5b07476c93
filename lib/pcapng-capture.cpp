#include "pcapng-capture.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "filesystem.h"
#include "log-text.h"
#include "utility.h"

namespace {

uint32_t Word(const char* bytes, bool swapped) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return swapped ? __builtin_bswap32(value) : value;
}

}  // namespace

PcapngCapture::PcapngCapture(std::atomic<int>& pid, std::function<void()> feeder, std::string name)
    : capture_pid(pid), end_feeder(std::move(feeder)), label(std::move(name)) {}

PcapngCapture::~PcapngCapture() { Stop(); }

std::unique_ptr<WatchedProcess> PcapngCapture::Spawn(const std::vector<std::string>& words, int& error) {
    std::vector<const char*> pointers;
    for (const auto& word : words) pointers.push_back(word.c_str());
    pointers.push_back(nullptr);
    // Nobody reads its output: with a closed pipe its first word would end it.
    const ProcessResult result = utility::process::ProcessExecWithoutOutput(pointers[0], pointers.data());
    if (result.exitCode > 0) {
        error = result.exitCode;
        return nullptr;
    }
    if (result.ended) {  // gone at once with nothing recorded
        error = ECHILD;
        return nullptr;
    }
    const int pid = result.pid;
    return std::make_unique<WatchedProcess>(pid, [this, pid] { Ended(pid); });
}

int PcapngCapture::Start(const char* const* words) {
    std::vector<std::string> copy;
    for (; *words != nullptr; ++words) copy.emplace_back(*words);
    int error = 0;
    auto process = Spawn(copy, error);
    if (!process) return -error;
    std::unique_ptr<WatchedProcess> previous;
    {
        // Held until capture_pid is set: an end noticed at once waits for it.
        std::lock_guard<std::mutex> lock(mutex);
        previous = std::move(current);
        capture_pid = process->pid();
        current = std::move(process);
        argv = std::move(copy);
    }
    return 0;  // `previous` (an ended capture) is reaped already
}

void PcapngCapture::Ended(int pid) {
    std::lock_guard<std::mutex> lock(mutex);
    if (capture_pid != pid) return;  // stopped or rotated away meanwhile
    SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "capture of {} ended by itself (pid {})", label, pid);
    end_feeder();
    capture_pid = 0;
}

bool PcapngCapture::Running() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current && capture_pid == current->pid() && !current->Ended();
}

bool PcapngCapture::HoldsHeader(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char head[4096];
    file.read(head, sizeof head);
    const auto size = static_cast<uint32_t>(file.gcount());
    if (size < 12 || Word(head, false) != 0x0a0d0d0a) return false;
    const uint32_t order = Word(head + 8, false);
    if (order != 0x1a2b3c4d && order != 0x4d3c2b1a) return false;
    const bool swapped = order != 0x1a2b3c4d;
    const uint32_t section = Word(head + 4, swapped);
    if (section < 28 || section > size - 8) return false;
    // The interface description follows; dumpcap writes both once it captures.
    const uint32_t interface = Word(head + section + 4, swapped);
    return Word(head + section, swapped) == 1 && interface >= 20 && interface <= size - section;
}

int PcapngCapture::Rotate(const std::string& path) {
    std::vector<std::string> words;
    int old_pid = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!current || capture_pid != current->pid()) return ESRCH;
        words = argv;
        old_pid = current->pid();
    }
    bool named = false;
    std::string previous_path;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "-w") {
            previous_path = words[i + 1];
            words[i + 1] = path;
            named = true;
        }
    }
    if (!named) return EINVAL;

    int error = 0;
    auto next = Spawn(words, error);
    if (!next) return error;
    const auto deadline = std::chrono::steady_clock::now() + kHeaderWait;
    while (!HoldsHeader(path)) {
        if (next->Ended()) return ECHILD;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code size_error;
    const auto written = std::filesystem::file_size(previous_path, size_error);
    std::this_thread::sleep_for(kOverlap);
    const auto catch_up = std::chrono::steady_clock::now() + kCatchUp;
    while (std::filesystem::file_size(previous_path, size_error) == written && !size_error &&
           std::chrono::steady_clock::now() < catch_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (next->Ended()) return ECHILD;
    if (const int rc = Filesystem::ChangeRights(path); rc != 0)
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "capture of {}: {} not readable for others", label,
                            httpserver::detail::printable(path));

    std::unique_ptr<WatchedProcess> previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The old capture ended while the next one came up: its feeder is gone.
        if (capture_pid != old_pid) return ESRCH;
        previous = std::move(current);
        current = std::move(next);
        capture_pid = current->pid();
        argv = std::move(words);
    }
    previous->Stop();
    return 0;
}

bool PcapngCapture::Stop() {
    std::unique_ptr<WatchedProcess> ending;
    bool ours = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ours = current && capture_pid == current->pid();
        ending = std::move(current);
    }
    if (ending) ending->Stop();
    if (ours) {
        int expected = ending->pid();
        capture_pid.compare_exchange_strong(expected, 0);
    }
    return ours;
}
