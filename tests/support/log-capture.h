#pragma once

// Collects what the code under test logs through the default logger, one
// line per message formatted by `pattern` (by default
// "<level>|<function>|<source file>|<message>"), and puts the previous
// default logger back afterwards.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora::test {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        std::string line(text.data(), text.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines;
};

class LogCapture {
public:
    explicit LogCapture(const std::string& pattern = "%l|%!|%s|%v")
        : saved(spdlog::default_logger()), sink(std::make_shared<LineSink>()) {
        sink->set_pattern(pattern);
        auto logger = std::make_shared<spdlog::logger>("kelvora-test-capture", sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(saved); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Lines() { return sink->Lines(); }
    // Every line followed by a line feed.
    std::string Text() {
        std::string text;
        for (const auto& line : Lines()) text += line + "\n";
        return text;
    }

private:
    std::shared_ptr<spdlog::logger> saved;
    std::shared_ptr<LineSink> sink;
};

}  // namespace kelvora::test
