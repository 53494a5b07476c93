/*
 * Records one archive build at a time under a mutex. Begin takes a snapshot of the names in the
 * archive's folder. While the build runs, InUse and RemoveLeftovers treat any non-folder name
 * absent from that snapshot as the archiver's. End clears the record and wakes WaitEnd.
 */
#include "archive-files.h"

#include <filesystem>
#include <regex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code failed;
    // A folder that cannot be listed, or an error partway through, ends the walk with what was
    // read so far, so an unreadable folder gives an empty set.
    for (fs::directory_iterator it(folder, failed), end; !failed && it != end; it.increment(failed))
        names.insert(it->path().filename().string());
    return names;
}

}  // namespace

void ArchiveFiles::Begin(const std::string& path, const std::vector<std::string>& files) {
    // The folder is listed before the lock is taken, so a slow listing does not hold up InUse or
    // RemoveLeftovers.
    std::set<std::string> names = Names(fs::path(path).parent_path().string());
    std::lock_guard<std::mutex> lock(mutex);
    building = true;
    archive = path;
    packed = files;
    folder = fs::path(path).parent_path().string();
    before = std::move(names);
}

void ArchiveFiles::End() {
    std::lock_guard<std::mutex> lock(mutex);
    building = false;
    archive.clear();
    packed.clear();
    before.clear();
    ended.notify_all();
}

bool ArchiveFiles::WaitEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // False at once when nothing is being built, and false on timeout, since wait_for returns the
    // predicate's value.
    return building && ended.wait_for(lock, limit, [this] { return !building; });
}

std::vector<std::string> ArchiveFiles::NewBeside() const {
    std::vector<std::string> made;
    for (const auto& name : Names(folder)) {
        const std::string path = folder + "/" + name;
        std::error_code unknown;
        if (before.count(name) == 0 && !fs::is_directory(fs::symlink_status(path, unknown))) made.push_back(path);
    }
    return made;
}

std::vector<std::string> ArchiveFiles::InUse() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!building) return {};
    std::vector<std::string> files = NewBeside();
    files.push_back(archive);
    files.insert(files.end(), packed.begin(), packed.end());
    return files;
}

void ArchiveFiles::RemoveLeftovers() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!building) return;
    std::error_code ignored;
    for (const auto& path : NewBeside()) fs::remove(path, ignored);
    fs::remove(archive, ignored);
}

std::string ArchiveFiles::UnfinishedName(const std::string& name) { return "." + name + ".part"; }

bool ArchiveFiles::IsEarlierLeftover(const std::string& name) {
    static const std::regex leftover(R"(\.\d{4}_\d{4}_\d{6}\.(zip|tar\.gz)\.part)");
    return std::regex_match(name, leftover);
}
