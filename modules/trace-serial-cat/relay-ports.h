#pragma once

#include <list>
#include <map>
#include <string>

#include "export.h"

// The UDP port on which serial2udp relays each serial port to the loopback
// capture. Every port needs its own, or one capture records two lines.
class KELVORA_API RelayPorts {
public:
    // Port text for each of `names` (the appliance's serial ports):
    // "333" followed by the name's digits when that is a valid port and no
    // name before it in byte order has it already; otherwise, in byte order
    // of such names, 33400, 33401 and so on. Ports from 33400 up are never
    // "333" + digits, so the two kinds cannot meet, and a port's number
    // depends only on the names, not on the order of discovery.
    static std::map<std::string, std::string> Choose(const std::list<std::string>& names);
};
