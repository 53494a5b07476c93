#include "pcapng-capture.h"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "descriptor-reserve.h"
#include "filesystem.h"
#include "log-text.h"
#include "utility.h"

namespace {

uint32_t Word(const char* bytes, bool swapped) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return swapped ? __builtin_bswap32(value) : value;
}

// Whether `pid` runs or waits for a processor: a tool woken for frames
// that has not run yet still holds them.
bool Runnable(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'R';
}

// Why a process ended, for the log. The system's tools end with an error
// number as their status.
std::string EndText(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return "exit status 0";
        return "exit status " + std::to_string(code) + " (" + std::generic_category().message(code) + ")";
    }
    if (WIFSIGNALED(status)) {
        const char* name = sigdescr_np(WTERMSIG(status));
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + (name ? name : "unknown") + ")";
    }
    return "status " + std::to_string(status);
}

}  // namespace

PcapngCapture::PcapngCapture(std::atomic<int>& pid, std::atomic<int>& feeder_id, std::string name)
    : capture_pid(pid), feeder_pid(feeder_id), label(std::move(name)) {}

PcapngCapture::~PcapngCapture() {
    Stop();
    std::vector<std::unique_ptr<WatchedProcess>> done;
    std::lock_guard<std::mutex> lock(mutex);
    done.swap(spent);
}

int PcapngCapture::Launch(const std::string& file, const std::vector<std::string>& words, int& error) {
    if (!DescriptorReserve().Admits()) {
        error = EMFILE;
        return 0;
    }
    std::vector<const char*> pointers;
    for (const auto& word : words) pointers.push_back(word.c_str());
    pointers.push_back(nullptr);
    // Nobody reads its output: with a closed pipe its first word would end it.
    const ProcessResult result = utility::process::ProcessExecWithoutOutput(file.c_str(), pointers.data());
    if (result.exitCode > 0) {
        error = result.exitCode;
        return 0;
    }
    if (result.ended) {  // gone at once with nothing done
        error = ECHILD;
        return 0;
    }
    return result.pid;
}

std::unique_ptr<WatchedProcess> PcapngCapture::Watch(int pid, bool is_feeder) {
    if (is_feeder) return std::make_unique<WatchedProcess>(pid, [this, pid](int status) { FeederEnded(pid, status); });
    return std::make_unique<WatchedProcess>(pid, [this, pid](int status) { ToolEnded(pid, status); });
}

int PcapngCapture::Start(const char* const* words) {
    std::vector<std::string> copy;
    for (; *words != nullptr; ++words) copy.emplace_back(*words);
    int error = 0;
    const int pid = Launch(copy.at(0), copy, error);
    if (pid == 0) return -error;
    std::unique_ptr<WatchedProcess> previous;
    std::vector<std::unique_ptr<WatchedProcess>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        done.swap(spent);
        previous = std::move(current);
        current = Watch(pid, false);
        capture_pid = pid;
        argv = std::move(copy);
    }
    return 0;
}

int PcapngCapture::StartFeeder(const char* file, const char* const* words) {
    std::vector<std::string> copy;
    for (; *words != nullptr; ++words) copy.emplace_back(*words);
    int error = 0;
    const int pid = Launch(file, copy, error);
    std::unique_ptr<WatchedProcess> earlier, unfed, tool;
    {
        std::lock_guard<std::mutex> lock(mutex);
        earlier = std::move(feeder);
        feeder_pid = 0;
        if (pid == 0) {
            // Failed or gone within its start: nothing would ever feed the
            // capture, which must not go on reporting that it records.
            tool = TakeTool();
            if (tool && error == ECHILD)
                SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "{} feeding the capture of {} ended at once", file,
                                    label);
        } else if (!current || ending) {
            unfed = Watch(pid, true);  // the capture is gone already
        } else {
            feeder = Watch(pid, true);
            feeder_pid = pid;
            feeder_name = file;
        }
    }
    if (earlier) earlier->Stop();
    if (unfed) unfed->Stop();
    if (tool) EndTool(std::move(tool), Clock::now());
    return pid == 0 && error != ECHILD ? -error : 0;
}

std::unique_ptr<WatchedProcess> PcapngCapture::TakeTool() {
    if (!current || ending) return nullptr;
    ending = true;
    return std::move(current);
}

void PcapngCapture::ToolEnded(int pid, int status) {
    std::unique_ptr<WatchedProcess> orphan;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!current || current->pid() != pid) return;  // stopped or rotated away meanwhile
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "capture of {} ended by itself (pid {}, {})", label, pid,
                            EndText(status));
        // Its own watcher runs this: the next start or stop frees it.
        spent.push_back(std::move(current));
        ending = true;
        orphan = std::move(feeder);
        feeder_pid = 0;
    }
    if (orphan) orphan->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    int expected = pid;
    capture_pid.compare_exchange_strong(expected, 0);
    ending = false;
    ended.notify_all();
}

void PcapngCapture::FeederEnded(int pid, int status) {
    std::unique_ptr<WatchedProcess> tool;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!feeder || feeder->pid() != pid) return;  // ended by a stop
        // Nothing reaches the capture any more: it would stay ACTIVE recording nothing.
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "{} feeding the capture of {} ended (pid {}, {})", feeder_name,
                            label, pid, EndText(status));
        spent.push_back(std::move(feeder));
        feeder_pid = 0;
        tool = TakeTool();
    }
    if (tool) EndTool(std::move(tool), Clock::now());
}

void PcapngCapture::EndTool(std::unique_ptr<WatchedProcess> tool, Clock::time_point reached, KillAt kill_at) {
    // dumpcap drops the frames the kernel has not handed it yet when it
    // ends: let the block that holds the last ones come, and let the tool
    // take it (a starved one is still runnable).
    const auto bounded = [&](Clock::time_point at) { return kill_at ? std::min(at, *kill_at) : at; };
    std::this_thread::sleep_until(bounded(reached + kBlockTime));
    const auto deadline = bounded(reached + kBlockTime + kCatchUp);
    while (Runnable(tool->pid()) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill_at)
        tool->StopBy(*kill_at);
    else
        tool->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    int expected = tool->pid();
    capture_pid.compare_exchange_strong(expected, 0);
    ending = false;
    ended.notify_all();
}

bool PcapngCapture::Running() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current && !ending && capture_pid == current->pid() && !current->Ended();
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
        if (!current || ending || capture_pid != current->pid()) return ESRCH;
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
    const int pid = Launch(words.at(0), words, error);
    if (pid == 0) return error;
    std::unique_ptr<WatchedProcess> next;
    {
        std::lock_guard<std::mutex> lock(mutex);
        next = Watch(pid, false);
    }
    const auto deadline = Clock::now() + kHeaderWait;
    while (!HoldsHeader(path)) {
        if (next->Ended()) return ECHILD;
        if (Clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::error_code size_error;
    const auto written = std::filesystem::file_size(previous_path, size_error);
    std::this_thread::sleep_for(kOverlap);
    const auto catch_up = Clock::now() + kCatchUp;
    while (std::filesystem::file_size(previous_path, size_error) == written && !size_error && Clock::now() < catch_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (next->Ended()) return ECHILD;
    if (const int rc = Filesystem::ChangeRights(path); rc != 0)
        SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "capture of {}: {} not readable for others", label,
                            log_text::printable(path));

    std::unique_ptr<WatchedProcess> previous;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The old capture ended while the next one came up: its feeder is gone.
        if (!current || ending || current->pid() != old_pid) return ESRCH;
        // An end of the next one from here on finds it in its place.
        if (next->Ended()) return ECHILD;
        previous = std::move(current);
        current = std::move(next);
        capture_pid = current->pid();
        argv = std::move(words);
    }
    previous->Stop();
    return 0;
}

bool PcapngCapture::EndFeeder(KillAt kill_at) {
    std::unique_ptr<WatchedProcess> ending_feeder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending_feeder = std::move(feeder);
        feeder_pid = 0;
    }
    if (!ending_feeder) return false;
    if (kill_at)
        ending_feeder->StopBy(*kill_at - kBlockTime);
    else
        ending_feeder->Stop();
    return true;
}

bool PcapngCapture::Stop(Clock::time_point reached, KillAt kill_at) {
    // What the feeder sent before it went has reached the tool.
    if (EndFeeder(kill_at)) reached = std::max(reached, Clock::now());
    std::vector<std::unique_ptr<WatchedProcess>> done;
    std::unique_ptr<WatchedProcess> tool;
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.swap(spent);
        const bool someone_else = ending;
        tool = TakeTool();
        if (!tool && !someone_else) return false;
        // A capture that ends already (its feeder went) is ours to wait for.
        ended.wait(lock, [&] { return tool || !ending; });
    }
    if (tool) EndTool(std::move(tool), reached, kill_at);
    return true;
}
