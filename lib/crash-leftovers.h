#pragma once

#include <functional>
#include <string>

#include "export.h"

// What a daemon that died in the middle of a write leaves behind: the
// temporary files of saved platforms and of the settings document, and
// archives cut short with zip's temporary file, which only ever live in the
// staging folders (StagingFolder). None of them is whole, and none may pass
// for a saved platform or a finished download. Nothing a save or a user can
// have named is taken for one.
class KELVORA_API CrashLeftovers {
public:
    // Removes them at start-up, before any request can make new ones: the
    // plain files directly in the three staging folders (when each is a
    // real folder, not a link) and each folder left empty, and the
    // unfinished archives that earlier
    // builds left directly in the trace folder.
    static void Remove();

private:
    // Removes the plain files directly in the staging folder of `folder`.
    static void RemoveStaged(const std::string& folder);
    // Removes every plain file of `folder` whose name `leftover` accepts.
    static void RemoveIn(const std::string& folder, const std::function<bool(const std::string&)>& leftover);
};
