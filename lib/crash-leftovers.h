#pragma once

#include <functional>
#include <string>

#include "export.h"

// What a daemon that died in the middle of a write leaves behind: the
// temporary files of saved platforms and of the settings document, and
// archives cut short with zip's temporary file. None of them is whole, and
// none may pass for a saved platform or a finished download.
class KELVORA_API CrashLeftovers {
public:
    // Removes them at start-up, before any request can make new ones. Only
    // plain files of exactly those forms, directly in their own folders.
    static void Remove();

private:
    // Removes every plain file of `folder` whose name `leftover` accepts.
    static void RemoveIn(const std::string& folder, const std::function<bool(const std::string&)>& leftover);
};
