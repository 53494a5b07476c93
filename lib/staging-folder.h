#pragma once

#include <string>
#include <system_error>

#include "export.h"

// The daemon's own folder for files being written, one beside the files it
// puts in place whole (saved platforms, the settings, download archives).
// Only what the daemon itself is writing ever lives there, so what a crash
// leaves in it can go at the next start; nothing outside it is ever taken
// for such a leftover. No platform name can name it ("..") and the trace
// folder's guard passes dot-names by.
class KELVORA_API StagingFolder {
public:
    static constexpr const char* kName = "..staging";

    // The staging folder of the files in `folder`.
    static std::string Of(const std::string& folder);
    // Makes it when missing, and `folder` with its missing parents below the
    // daemon's folder; when those cannot be made, the error that stopped
    // them is the answer. Anything else under its name (a user's file, a link) is
    // not the daemon's: it is left alone and the answer is ENOTDIR.
    static std::error_code Make(const std::string& folder);
    // True when it is there as a folder of its own, not a link.
    static bool Exists(const std::string& folder);
};
