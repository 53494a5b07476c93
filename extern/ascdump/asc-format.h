#pragma once

#include <linux/can.h>

#include <ctime>
#include <string>

// Lines of Vector's ASC text log for SocketCAN frames, channel 1, received.
namespace asc {

// The file head: date of `start`, hex ids and times since the start.
std::string Header(std::time_t start);
// One frame received `seconds` after the start; `fd` for a CAN FD frame.
std::string Frame(double seconds, const canfd_frame& frame, bool fd);
std::string Footer();

}  // namespace asc
