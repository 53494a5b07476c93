#pragma once

// Collects what the code under test logs through the default logger into one
// text, each message formatted by `pattern`, and puts the previous default
// logger back afterwards.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace kelvora::test {

class LogText {
public:
    explicit LogText(const std::string& pattern) : previous(spdlog::default_logger()) {
        auto logger =
            std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream, true));
        logger->set_pattern(pattern);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogText() { spdlog::set_default_logger(previous); }
    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;
    std::string Text() const { return stream.str(); }

private:
    std::ostringstream stream;
    std::shared_ptr<spdlog::logger> previous;
};

}  // namespace kelvora::test
