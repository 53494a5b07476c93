#include "client-words.h"

#include <cstdint>

namespace {

// Plain decimal of 1 to `max`: digits only, no sign, no leading zero.
bool IsNumberUpTo(const std::string& word, std::uint64_t max) {
    if (word.empty() || word.size() > 10 || word[0] == '0') return false;
    std::uint64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= max;
}

bool IsAddressChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':';
}

}  // namespace

bool ClientWords::IsSpeed(const std::string& word) { return IsNumberUpTo(word, UINT32_MAX); }

bool ClientWords::IsAddress(const std::string& word) {
    if (word.empty() || word[0] == '-') return false;
    for (const char c : word)
        if (!IsAddressChar(c)) return false;
    return true;
}

bool ClientWords::IsPort(const std::string& word) { return IsNumberUpTo(word, 65535); }
