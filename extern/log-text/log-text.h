#pragma once

#include <string>
#include <string_view>

namespace log_text {

// `text` from a client made fit for one log line: control characters and
// the backslash are written as escapes (\n, \r, \t, \\, \xNN), so no text
// can start a forged line or hide part of one.
std::string printable(std::string_view text);

}  // namespace log_text
