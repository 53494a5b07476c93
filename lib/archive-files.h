#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "export.h"

// The files of the download archive being built: the archive, the logs it
// packs, and what the archiver makes beside the archive (zip's temporary
// file). The free-space guard must leave all of them alone, and a failed
// archive must take its own with it.
//
// Threads: the request thread builds archives; the guard asks what is in use.
class KELVORA_API ArchiveFiles {
public:
    // From now until End, `archive` is built from `packed` (full paths).
    void Begin(const std::string& archive, const std::vector<std::string>& packed);
    void End();
    // Waits at most `limit` for the archive being built to end; true when
    // one was being built and has ended.
    bool WaitEnd(std::chrono::milliseconds limit);
    // Full paths of the files above; empty while no archive is built.
    std::vector<std::string> InUse() const;
    // Removes the archive and every file the archiver made beside it.
    void RemoveLeftovers() const;

    // The name an archive called `name` is built under until it is done: a
    // dot-name that no client takes for a finished download.
    static std::string UnfinishedName(const std::string& name);
    // True for the name of an unfinished archive that an earlier build,
    // which built archives directly in the trace folder, left there when
    // cut short.
    static bool IsEarlierLeftover(const std::string& name);

private:
    // Files in the archive's folder that were not there at Begin; folders
    // (a new day of recordings) are no archiver's.
    std::vector<std::string> NewBeside() const;

    mutable std::mutex mutex;
    std::condition_variable ended;
    bool building = false;
    std::string archive;
    std::vector<std::string> packed;
    std::string folder;
    std::set<std::string> before;  // names in `folder` at Begin
};
