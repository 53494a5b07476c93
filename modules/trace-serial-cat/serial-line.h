#pragma once

#include <string>

// The line settings a recorder needs on a serial port. A port fresh from
// boot is in the kernel's cooked mode: it echoes every byte back to the
// attached device, turns CR into LF, swallows flow-control bytes, erases on
// DEL, ends the input on ^D and cuts long lines. None of that may happen to
// a recording, so the port is set raw before any program reads it.
class SerialLine {
public:
    // Sets the port at `node` to raw 8N1 at `speed` (decimal baud): no echo,
    // no canonical input, no signal characters, no translation, no flow
    // control, the receiver on and modem lines ignored; a read waits for at
    // least one byte (VMIN 1, VTIME 0), so silence is no end of file.
    // Returns 0, or the error number of what failed (EINVAL: no such speed).
    static int SetRaw(const std::string& node, const std::string& speed);
};
