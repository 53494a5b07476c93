#include "client-words.h"

#include <cstddef>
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

// Length of the UTF-8 sequence that starts `word` at `at`, 0 when none
// does: no stray continuation byte, no overlong form, no surrogate, nothing
// above U+10FFFF, no NUL.
size_t Utf8Sequence(const std::string& word, size_t at) {
    const auto first = static_cast<unsigned char>(word[at]);
    if (first == 0) return 0;
    if (first < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // range of the second byte
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        if (first == 0xe0) low = 0xa0;
        if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        if (first == 0xf0) low = 0x90;
        if (first == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (word.size() - at < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(word[at + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf)) return 0;
    }
    return length;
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

bool ClientWords::IsName(const std::string& word) {
    for (size_t at = 0; at < word.size();) {
        const size_t length = Utf8Sequence(word, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}
