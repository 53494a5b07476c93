#pragma once

#include <string>

#include "export.h"

// Words that clients send and that end up on a program's command line or in
// a capture filter. Anything else could pass for an option ("-l") or widen
// a filter ("1.2.3.4 or port 22"), so it is refused before any program runs.
class KELVORA_API ClientWords {
public:
    // A line or bit rate: plain decimal without leading zero, 1 to 2^32-1
    // (the kernel keeps rates in 32 bits; 0 would hang a serial line up).
    static bool IsSpeed(const std::string& word);
    // An IPv4 or IPv6 literal or a host name: letters, digits, '.', '-' and
    // ':', not beginning with '-'.
    static bool IsAddress(const std::string& word);
    // A TCP or UDP port: plain decimal without leading zero, 1 to 65535.
    static bool IsPort(const std::string& word);
    // A name that documents can carry as it is: well-formed UTF-8 without
    // NUL. Other bytes come back from a saved or dumped document changed
    // (U+FFFD), naming another file or device than the one they named.
    static bool IsName(const std::string& word);
};
