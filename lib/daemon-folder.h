#pragma once

#include <string>
#include <system_error>

#include "export.h"

// The daemon's own folder (the one that holds its settings) and what lies
// below it. A write makes the folders it needs when they are missing, on a
// fresh volume or on one that turned writable while the daemon ran, but
// nothing above or beside that folder, and nothing in place of what stands
// under a folder's name: a file or a link there is reported, never replaced.
class KELVORA_API DaemonFolder {
public:
    // Makes `folder` with the missing folders between it and the daemon's
    // folder, each of mode 0755. Empty when `folder` is a folder afterwards
    // (a link to one counts); otherwise the error that stopped the first
    // folder that could not be made (EROFS, ENOSPC), or, where something
    // else stands in a folder's place above `folder`, what a write below it
    // meets (ENOENT for a link to nothing, ENOTDIR for a file). Outside the
    // daemon's folder nothing is made.
    static std::error_code Make(const std::string& folder);
    // Make for a folder that a file is then written in: where something
    // other than a folder stands in its place, the answer is what that
    // write meets (ENOENT, ENOTDIR), not EEXIST.
    static std::error_code MakeToWriteIn(const std::string& folder);
};
