#pragma once

#include <string>
#include <system_error>

#include "export.h"

// Replaces a file as a whole: the text goes to a temporary file in the
// StagingFolder beside the target (made on demand), which is synced and
// then renamed over the target, and the folders are synced. A crash or
// power cut leaves either the old or the new file, never a truncated one.
// A temporary file that was not committed is removed with the object; one
// that a crash left behind can only be in a staging folder, so nothing but
// the daemon's own temporaries is ever taken for one.
class KELVORA_API AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes `text` and puts it in place; the first error on the way. A
    // staging name that something else than a folder holds (a file, a
    // link) fails the write with ENOTDIR and is left as it is.
    std::error_code Commit(const std::string& text);

    // One whole write of `text` to `path`.
    static std::error_code Write(const std::string& path, const std::string& text);

private:
    std::string target;
    std::string temporary;
    int fd = -1;
};
