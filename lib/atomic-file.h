#pragma once

#include <string>
#include <system_error>

#include "export.h"

// Replaces a file as a whole: the text goes to a temporary file in the same
// folder, which is synced and then renamed over the target, and the folder
// is synced. A crash or power cut leaves either the old or the new file,
// never a truncated one. A temporary file that was not committed is removed
// with the object.
class KELVORA_API AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Writes `text` and puts it in place; the first error on the way.
    std::error_code Commit(const std::string& text);

    // One whole write of `text` to `path`.
    static std::error_code Write(const std::string& path, const std::string& text);

    // True when `name` has the form of the temporary file of a target called
    // `target`, or of any target when `target` is empty: ".<target>.XXXXXX".
    // Only a crash between the write and the rename leaves one behind.
    static bool IsTemporary(const std::string& name, const std::string& target = "");

private:
    std::string target;
    std::string temporary;
    int fd = -1;
};
