#pragma once

#include <string>

#include "export.h"

// How deep arrays and objects nest in the JSON text of a document. The
// system's documents nest a few levels at most (a saved platform is an array
// of flat descriptions), but files are edited by hand, and writing a
// document out recurses once per level: text nested deeper than the limit is
// refused as unreadable before it is parsed.
class KELVORA_API DocumentDepth {
public:
    static constexpr int kLimit = 32;

    // True when arrays and objects in `text` nest deeper than `limit`. Text
    // within strings does not count; exact for valid JSON.
    static bool Exceeds(const std::string& text, int limit = kLimit);
};
