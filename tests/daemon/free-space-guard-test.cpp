/*
 * Checks the free-space guard's pieces and their effect on a real volume. RunCommand must return a
 * command's whole standard output. RemoveOldestTrace must delete exactly one oldest entry below
 * the trace root and return false only when it removed something. WatchFreeSpace must query space,
 * remove while short and call the wait callback otherwise. Build creates and dates trace entries,
 * and Listing and Ages snapshot them for comparison. GuardScript replays scripted space figures
 * and records each query and wait. The volume tests run inside a namespace on tmpfs, where an open
 * file or a growing recording changes the space the guard sees.
 */
#include "free-space-guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "destinations.h"
#include "log-capture.h"
#include "platform.h"
#include "test-devices.h"
#include "test-support.h"
#include "trace-volume.h"

namespace fs = std::filesystem;
using kelvora::test::Listing;
using kelvora::test::TempDir;
using kelvora::test::TraceRoot;
using kelvora::test::WriteFile;

namespace {

// One entry below the trace root: a folder when the path ends in "/", a
// link when `link` is set, else a file. `age` in minutes orders them.
struct Entry {
    // Relative to the trace root; a trailing "/" makes Build create a folder and makes Listing
    // show it that way.
    std::string path;
    // Minutes before now; a larger age is older, so 50 is older than 30.
    int age;
    // Target of a symbolic link; empty means the entry is a folder or a file.
    std::string link = "";
};

// Sets both access and modification time to whole seconds, for example 50 minutes becomes 3000
// seconds before now. AT_SYMLINK_NOFOLLOW dates a link itself rather than the file it leads to.
void SetAge(const std::string& path, int minutes) {
    const timespec when{time(nullptr) - minutes * 60, 0};
    const timespec times[2] = {when, when};
    // A failing ASSERT returns only from SetAge, so the calling test goes on and reports what
    // follows.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates the entries, then dates them, since a new child touches its folder.
void Build(const std::string& root, const std::vector<Entry>& entries) {
    // Entries are listed parent first, so each folder exists before its children are written into
    // it.
    for (const auto& entry : entries) {
        const std::string path = root + entry.path;
        if (!entry.link.empty())
            fs::create_symlink(entry.link, path);
        else if (entry.path.back() == '/')
            fs::create_directory(path);
        else
            WriteFile(path, "data of " + entry.path);
    }
    // A second pass, because creating "20240101/can_a.asc" would reset the age just given to
    // "20240101/".
    for (const auto& entry : entries) SetAge(root + entry.path, entry.age);
}

// Modification time of every entry below `root`, by relative name.
std::map<std::string, fs::file_time_type> Ages(const std::string& root) {
    // Keyed by relative name, so erasing the removed name leaves a map that compares directly with
    // a later snapshot.
    std::map<std::string, fs::file_time_type> ages;
    for (const auto& name : Listing(root)) {
        struct stat info {};
        // lstat reads a link's own time; an entry gone since the listing is skipped rather than
        // failing.
        if (lstat((root + name).c_str(), &info) != 0) continue;
        // Only whole seconds are kept, which SetAge sets anyway, so an untouched entry compares
        // equal across snapshots.
        ages[name] = fs::file_time_type(std::chrono::seconds(info.st_mtim.tv_sec));
    }
    return ages;
}

// Works on a copy and drops every occurrence of `gone`; a name that is absent leaves the list
// unchanged.
std::vector<std::string> Without(std::vector<std::string> names, const std::string& gone) {
    names.erase(std::remove(names.begin(), names.end(), gone), names.end());
    return names;
}

}  // namespace

// RunCommand yields standard output only: the exit status does not matter ("exit 3" still gives
// "partial\n") and standard error is dropped.
TEST(RunCommandTest, ReturnsTheWholeOutputWhateverTheExitStatus) {
    // Two copies plus newlines make 2002 bytes, which must come back whole.
    const std::string long_line(1000, 'x');
    struct Row {
        std::string command, output;
    } rows[] = {
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"printf '%s\\n' " + long_line + " " + long_line, long_line + "\n" + long_line + "\n"},
        {"true", ""},
        {"echo partial; exit 3", "partial\n"},
        {"echo to-stderr >&2", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        EXPECT_EQ(RunCommand(row.command.c_str()), row.output);
    }
}

// RemoveOldestTrace picks the oldest top-level entry first, then the oldest entry inside it. In
// the first row, 20240101/ (50) beats 20240102/ (30) and the zip (20), and inside it can_b (45)
// beats can_a (40). can_c (60) is passed over although it is older.
TEST(RemoveOldestTraceTest, RemovesTheOldestEntryOnly) {
    struct Row {
        const char* what;
        std::vector<Entry> entries;
        std::string removed;
    } rows[] = {
        {"oldest file of the oldest date folder",
         {{"20240101/", 50},
          {"20240101/can_a.asc", 40},
          {"20240101/can_b.asc", 45},
          {"20240102/", 30},
          {"20240102/can_c.asc", 60},
          {"2024_0103_120000.zip", 20}},
         "20240101/can_b.asc"},
        {"empty date folder", {{"20240101/", 50}, {"20240102/", 30}, {"20240102/can_c.asc", 60}}, "20240101/"},
        {"download archive",
         {{"2024_0101_120000.tar.gz", 70}, {"20240102/", 30}, {"20240102/can_c.asc", 60}},
         "2024_0101_120000.tar.gz"},
        {"dot-names never chosen",
         {{".old", 90}, {".cache/", 95}, {"20240101/", 50}, {"20240101/.keep", 80}, {"20240101/can_a.asc", 40}},
         "20240101/can_a.asc"},
        {"names the shell would split",
         {{"a b;c/", 50}, {"a b;c/x y", 40}, {"a b;c/z", 20}, {"20240102/", 30}, {"20240102/can_c.asc", 10}},
         "a b;c/x y"},
        {"name with a quote", {{"it's/", 50}, {"it's/log", 40}, {"20240102/", 30}}, "it's/log"},
    };
    // Each row gets a fresh TraceRoot, so no row sees another row's leftovers.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        const auto before = Listing(root.trace());
        const auto ages = Ages(root.trace());

        // false means an entry was removed.
        EXPECT_FALSE(RemoveOldestTrace());
        EXPECT_EQ(Listing(root.trace()), Without(before, row.removed));
        // What stays keeps its place in the order, its folder included.
        auto kept = ages;
        kept.erase(row.removed);
        EXPECT_EQ(Ages(root.trace()), kept);
    }
}

// Both rows hold no removable entry, so the call reports true and touches nothing, dot-names
// included.
TEST(RemoveOldestTraceTest, RemovesNothingWithoutCandidates) {
    struct Row {
        const char* what;
        std::vector<Entry> entries;
    } rows[] = {
        {"empty trace directory", {}},
        {"only dot-names", {{".old", 90}, {".cache/", 95}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        const auto before = Listing(root.trace());

        EXPECT_TRUE(RemoveOldestTrace());
        EXPECT_EQ(Listing(root.trace()), before);
    }
}

// A missing trace directory and a regular file named "trace" both count as nothing to remove, and
// the file survives.
TEST(RemoveOldestTraceTest, RemovesNothingWithoutTraceDirectory) {
    TraceRoot root;
    fs::remove(root.trace());
    EXPECT_TRUE(RemoveOldestTrace());

    WriteFile(root.base() + "/trace", "not a folder");
    EXPECT_TRUE(RemoveOldestTrace());
    EXPECT_TRUE(fs::is_regular_file(root.base() + "/trace"));
}

// "elsewhere" (90) is the oldest entry and a link to another folder.
TEST(RemoveOldestTraceTest, RemovesALinkButNothingItLeadsTo) {
    TempDir outside;
    WriteFile(outside.path() + "/precious", "keep");
    // Older than anything below the root, so following the link would make "precious" the choice.
    SetAge(outside.path() + "/precious", 500);
    TraceRoot root;
    Build(root.trace(), {{"elsewhere", 90, outside.path()}, {"20240101/", 50}, {"20240101/can_a.asc", 40}});

    EXPECT_FALSE(RemoveOldestTrace());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.trace() + "elsewhere")));
    EXPECT_EQ(kelvora::test::ReadFile(outside.path() + "/precious"), "keep");
    EXPECT_EQ(Listing(root.trace()), (std::vector<std::string>{"20240101/", "20240101/can_a.asc"}));
}

// Files being written and entries that cannot go are passed over; the
// next oldest goes instead.
TEST(RemoveOldestTraceTest, PassesOverWhatMustOrCannotGo) {
    // The busy callback returns absolute paths, so the relative names are prefixed with the root.
    struct Row {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> busy;
        // With nothing removed, the call returns true and the listing stays as before.
        std::string removed;  // empty: nothing could go
    } rows[] = {
        {"date folder holding only dot-files",
         {{"20240101/", 50}, {"20240101/.keep", 40}, {"2024_0101_120000.zip", 45}, {"20240102/", 5}},
         {},
         "2024_0101_120000.zip"},
        {"date folder holding a full subfolder",
         {{"20240101/", 50}, {"20240101/sub/", 40}, {"20240101/sub/f", 40}, {"20240102/", 30}, {"20240102/b", 20}},
         {},
         "20240102/b"},
        {"oldest file is being written",
         {{"20240101/", 50}, {"20240101/can_a.asc", 40}, {"20240101/can_b.asc", 30}},
         {"20240101/can_a.asc"},
         "20240101/can_b.asc"},
        {"oldest day holds only files being written",
         {{"20240101/", 50},
          {"20240101/can_a.asc", 40},
          {"20240101/trigger_1.txt", 45},
          {"20240102/", 30},
          {"20240102/can_c.asc", 20}},
         {"20240101/can_a.asc", "20240101/trigger_1.txt"},
         "20240102/can_c.asc"},
        {"only files being written",
         {{"20240101/", 50}, {"20240101/can_a.asc", 40}, {"20240101/trigger_1.txt", 45}},
         {"20240101/can_a.asc", "20240101/trigger_1.txt"},
         ""},
        {"only a folder of dot-files", {{"20240101/", 50}, {"20240101/.keep", 40}}, {}, ""},
    };
    // Row two shows that a date folder holding a non-empty subfolder is skipped whole: 20240101/
    // (50) goes untouched and 20240102/b is taken instead.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        const auto before = Listing(root.trace());
        std::vector<std::string> busy;
        for (const auto& name : row.busy) busy.push_back(root.trace() + name);

        // The callback is asked for files in use; the return value is true exactly when nothing
        // was removed.
        EXPECT_EQ(RemoveOldestTrace([&] { return busy; }), row.removed.empty());
        EXPECT_EQ(Listing(root.trace()), row.removed.empty() ? before : Without(before, row.removed));
    }
}

namespace {

// Drives the guard's loop: answers the scripted space figures in turn and
// writes down every query (with what is left) and every wait.
class GuardScript {
public:
    // `figures` are answered one per space query in order; `busy` defaults to no files in use.
    GuardScript(const std::string& trace, std::vector<std::uintmax_t> figures, std::vector<std::string> busy = {})
        : trace(trace), figures(std::move(figures)), busy(std::move(busy)) {}

    // Runs the guard once; it returns after the first wait, because the wait callback returns
    // false.
    void Run() {
        WatchFreeSpace(
            [this] {
                std::string event = "space";
                for (const auto& name : Listing(trace)) event += " " + name;
                events.push_back(event);
                // Running out of figures throws, which stands for a failing space query; the guard
                // must treat it like one and wait.
                if (next == figures.size()) throw std::runtime_error("no space figure left");
                return figures[next++];
            },
            [this](std::chrono::seconds interval) {
                events.push_back("wait " + std::to_string(interval.count()));
                return false;
            },
            [this] { return busy; });
    }

    std::vector<std::string> events;

private:
    std::string trace;
    std::vector<std::uintmax_t> figures;
    std::vector<std::string> busy;
    // Index of the next figure to answer; equal to figures.size() once all are used.
    size_t next = 0;
};

}  // namespace

// A figure equal to kFreeSpaceFloor counts as enough, and one byte less counts as short. While
// short, the guard queries again straight after each removal and waits only once space suffices,
// nothing can go, or the query fails. The interval passed is always 10 seconds.
TEST(WatchFreeSpaceTest, RemovesWithoutPauseWhileShortAndWaitsOtherwise) {
    const std::vector<Entry> three = {
        {"20240101/", 50}, {"20240101/can_a.asc", 40}, {"2024_0101_120000.zip", 45}, {"20240102/", 5}};
    struct Row {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::uintmax_t> figures;
        std::vector<std::string> events;
    } rows[] = {
        {"exactly the floor",
         three,
         {kFreeSpaceFloor},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip", "wait 10"}},
        {"one byte short, then enough",
         three,
         {kFreeSpaceFloor - 1, kFreeSpaceFloor},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip",
          "space 20240101/ 20240102/ 2024_0101_120000.zip", "wait 10"}},
        // The oldest day is emptied first: removing a file keeps its folder's age.
        {"short until three entries are gone",
         three,
         {0, kFreeSpaceFloor - 1, kFreeSpaceFloor - 1, kFreeSpaceFloor + 1},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip",
          "space 20240101/ 20240102/ 2024_0101_120000.zip", "space 20240102/ 2024_0101_120000.zip", "space 20240102/",
          "wait 10"}},
        {"short with nothing to remove", {{".old", 90}}, {0}, {"space .old", "wait 10"}},
        {"failing removal",
         {{"20240101/", 50}, {"20240101/.keep", 40}},
         {0},
         {"space 20240101/ 20240101/.keep", "wait 10"}},
        {"failing removal, then the next oldest",
         {{"20240101/", 50}, {"20240101/.keep", 40}, {"20240102/", 30}, {"20240102/can_c.asc", 20}},
         {0, 1},
         {"space 20240101/ 20240101/.keep 20240102/ 20240102/can_c.asc", "space 20240101/ 20240101/.keep 20240102/",
          "space 20240101/ 20240101/.keep", "wait 10"}},
        // A live recording took more than the removal freed; the removed
        // file is open nowhere, so the next goes without pause.
        {"removal that the volume does not show",
         three,
         {0, 0, 0},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip",
          "space 20240101/ 20240102/ 2024_0101_120000.zip", "space 20240102/ 2024_0101_120000.zip", "space 20240102/",
          "wait 10"}},
        {"failing space query",
         three,
         {},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip", "wait 10"}},
    };
    // In "short until three entries are gone", can_a.asc goes first. 20240101/ then goes while
    // still dated 50, ahead of the zip (45). floor+1 then ends the run with a wait.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        GuardScript script(root.trace(), row.figures);
        script.Run();
        EXPECT_EQ(script.events, row.events);
    }
}

// A fresh appliance has no trace directory until its first recording.
TEST(WatchFreeSpaceTest, WaitsQuietlyWhileTheTraceDirectoryIsMissing) {
    struct Row {
        const char* what;
        std::vector<std::uintmax_t> figures;
    } rows[] = {
        {"short", {0}},
        {"space query fails", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        fs::remove(root.trace());
        kelvora::test::LogCapture log;
        GuardScript script(root.trace(), row.figures);
        script.Run();
        EXPECT_EQ(script.events, (std::vector<std::string>{"space", "wait 10"}));
        EXPECT_EQ(log.Text(), "");
    }
}

// The exception's message must reach the log.
TEST(WatchFreeSpaceTest, ReportsAFailingSpaceQuery) {
    TraceRoot root;
    kelvora::test::LogCapture log;
    GuardScript script(root.trace(), {});
    script.Run();
    EXPECT_NE(log.Text().find("no space figure left"), std::string::npos) << log.Text();
}

// A trace volume 24 MiB short while three logs and the trigger log are
// being written: the guard empties the old days and the archive, oldest
// first, keeps the four open files and then waits.
TEST(FreeSpaceGuardVolumeTest, ShortVolumeKeepsWhatIsBeingWritten) {
    // Everything below mounts tmpfs, so the body must run in the private namespace.
    KELVORA_RERUN_IN_NAMESPACE({"ls"});
    constexpr std::uintmax_t kMiB = 1 << 20;
    // The namespace's own /tmp holds the volume; both vanish with it.
    kelvora::test::MountTmpfsKeepingBuild("/tmp", "mode=1777");
    const std::string volume = "/tmp/volume";
    ASSERT_TRUE(fs::create_directory(volume));
    // 20 GiB so the 32 MiB of files written next fit easily; the volume is shrunk only afterwards.
    ASSERT_EQ(mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=20g"), 0);
    // TRACE_DESTINATION ends in "/", so relative entry paths are appended directly.
    TRACE_DESTINATION = volume + "/trace/";
    fs::create_directory(TRACE_DESTINATION);

    // Eight files of 4 MiB, except the 100-byte trigger log; the four 20240103 files are the ones
    // reported busy below.
    const std::vector<std::pair<Entry, std::uintmax_t>> files = {
        {{"20240101/", 3000}, 0},
        {{"20240101/can_can0_20240101100000.asc", 2900}, 4 * kMiB},
        {{"20240101/serial_ttyUSB0_20240101100000.log", 2950}, 4 * kMiB},
        {{"20240102/", 2000}, 0},
        {{"20240102/can_can0_20240102100000.asc", 1900}, 4 * kMiB},
        {{"2024_0102_120000.zip", 1800}, 4 * kMiB},
        {{"20240103/", 10}, 0},
        {{"20240103/can_can0_20240103100000.asc", 9}, 4 * kMiB},
        {{"20240103/ethernet_e1a0_20240103100000.pcapng", 8}, 4 * kMiB},
        {{"20240103/serial_ttyUSB0_20240103100000.log", 7}, 4 * kMiB},
        {{"20240103/trigger_20240103100000.txt", 10}, 100},
    };
    for (const auto& [entry, size] : files) {
        const std::string path = TRACE_DESTINATION + entry.path;
        if (entry.path.back() == '/')
            fs::create_directory(path);
        else
            WriteFile(path, std::string(size, 'x'));
    }
    // Dated after all files exist, for the reason given at Build.
    for (const auto& [entry, size] : files) SetAge(TRACE_DESTINATION + entry.path, entry.age);
    std::vector<std::string> busy;
    for (const char* name : {"can_can0_20240103100000.asc", "ethernet_e1a0_20240103100000.pcapng",
                             "serial_ttyUSB0_20240103100000.log", "trigger_20240103100000.txt"})
        busy.push_back(TRACE_DESTINATION + "20240103/" + name);

    // Shrink the volume until it is 24 MiB short of the floor.
    struct statvfs info {};
    ASSERT_EQ(statvfs(volume.c_str(), &info), 0);
    // Bytes in use are the blocks not available to unprivileged writers, times the fragment size.
    const std::uintmax_t used = (info.f_blocks - info.f_bavail) * info.f_frsize;
    // Remounting to used + floor - 24 MiB leaves about floor - 24 MiB available.
    const std::string size = "size=" + std::to_string(used + kFreeSpaceFloor - 24 * kMiB);
    ASSERT_EQ(mount("tmpfs", volume.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0);
    // The quarter-MiB bounds allow the remounted size to land slightly off the requested one.
    const std::uintmax_t short_by = kFreeSpaceFloor - fs::space(volume).available;
    ASSERT_GE(short_by, 24 * kMiB - kMiB / 4);
    ASSERT_LE(short_by, 24 * kMiB + kMiB / 4);

    std::vector<std::vector<std::string>> listings;
    int waits = 0;
    // Real free space this time; the wait callback ends the loop at the first wait.
    WatchFreeSpace(
        [&] {
            listings.push_back(Listing(TRACE_DESTINATION));
            return fs::space(volume).available;
        },
        [&](std::chrono::seconds) {
            ++waits;
            return false;
        },
        [&] { return busy; });

    std::vector<std::string> removed;
    // Listings come back sorted, as set_difference needs. Consecutive listings yield what each
    // pass removed.
    for (size_t i = 1; i < listings.size(); ++i) {
        std::vector<std::string> gone;
        std::set_difference(listings[i - 1].begin(), listings[i - 1].end(), listings[i].begin(), listings[i].end(),
                            std::back_inserter(gone));
        removed.insert(removed.end(), gone.begin(), gone.end());
    }
    // Order by age: serial (2950) before can (2900) in 20240101. 20240102's file goes before its
    // folder (2000), which precedes the zip (1800). That frees 16 MiB in all.
    EXPECT_EQ(removed, (std::vector<std::string>{
                           "20240101/serial_ttyUSB0_20240101100000.log", "20240101/can_can0_20240101100000.asc",
                           "20240101/", "20240102/can_can0_20240102100000.asc", "20240102/", "2024_0102_120000.zip"}));
    EXPECT_EQ(waits, 1) << "a pass that could remove only open files counts as removing nothing";
    EXPECT_EQ(listings.back(),
              (std::vector<std::string>{
                  "20240103/", "20240103/can_can0_20240103100000.asc", "20240103/ethernet_e1a0_20240103100000.pcapng",
                  "20240103/serial_ttyUSB0_20240103100000.log", "20240103/trigger_20240103100000.txt"}));
    // 16 MiB freed against 24 MiB short, so the volume stays below the floor once only busy files
    // remain.
    EXPECT_LT(fs::space(volume).available, kFreeSpaceFloor);
}

namespace {

constexpr std::uintmax_t kMiB = 1 << 20;

}  // namespace

// Old recordings that a client is still reading: each removal frees
// nothing, so the guard removes one per interval instead of all at once.
TEST(FreeSpaceGuardVolumeTest, FilesHeldOpenGoOnePerInterval) {
    // Each of a, b and c is held open by an ifstream, so unlinking it frees no blocks while the
    // reader lives.
    KELVORA_RERUN_IN_NAMESPACE({"ls"});
    kelvora::test::TraceVolume volume("64m");
    // Folders first; the files written next touch 20240101/, so it is dated again at the end of
    // the dating loop.
    Build(TRACE_DESTINATION, {{"20240101/", 3000}, {"20240102/", 10}});
    std::vector<std::unique_ptr<std::ifstream>> readers;
    for (const char* name : {"20240101/a.asc", "20240101/b.asc", "20240101/c.asc"}) {
        WriteFile(TRACE_DESTINATION + name, std::string(4 * kMiB, 'x'));
        readers.push_back(std::make_unique<std::ifstream>(TRACE_DESTINATION + name));
    }
    WriteFile(TRACE_DESTINATION + "20240102/d.asc", "today");
    for (const auto& [name, age] : std::vector<std::pair<std::string, int>>{
             {"20240101/a.asc", 2900}, {"20240101/b.asc", 2800}, {"20240101/c.asc", 2700}, {"20240101/", 3000}})
        SetAge(TRACE_DESTINATION + name, age);

    // 2 MiB short of the floor.
    const std::uintmax_t start = volume.Available();
    // No busy callback is passed, so only the open readers make these files special.
    std::vector<std::string> events;
    int waits = 0;
    // The reported figure starts 2 MiB short and moves only as much as real available space moves,
    // which a held-open removal leaves unchanged.
    WatchFreeSpace(
        [&] {
            events.push_back(std::to_string(Listing(TRACE_DESTINATION).size()) + " entries");
            return kFreeSpaceFloor - 2 * kMiB + volume.Available() - start;
        },
        [&](std::chrono::seconds) {
            events.push_back("wait");
            return ++waits < 3;
        });
    // 6 entries, then a goes (5), then the guard waits because the removed file was open. The same
    // follows for b and for c; 20240101/ stays because the run ends at the third wait.
    EXPECT_EQ(events, (std::vector<std::string>{"6 entries", "5 entries", "wait", "5 entries", "4 entries", "wait",
                                                "4 entries", "3 entries", "wait"}));
    EXPECT_EQ(Listing(TRACE_DESTINATION), (std::vector<std::string>{"20240101/", "20240102/", "20240102/d.asc"}));
}

// zip packs a 32 MiB recording while the volume runs 20 MiB short of the
// floor: the guard empties the old day, but the log being packed, zip's
// temporary file and the archive stay until the archive is done.
TEST(FreeSpaceGuardArchiveTest, LeavesAloneWhatAnArchiveIsBuiltFrom) {
    // The archive test needs zip to build the archive and unzip to read it back.
    KELVORA_RERUN_IN_NAMESPACE({"ls", "zip", "unzip"});
    kelvora::test::TraceVolume volume("96m");
    Build(TRACE_DESTINATION, {{"20000101/", 3000}});
    for (const char* name : {"20000101/can_a.asc", "20000101/can_b.asc", "20000101/can_c.asc"})
        WriteFile(TRACE_DESTINATION + name, std::string(kMiB, 'x'));
    for (const char* name : {"20000101/can_a.asc", "20000101/can_b.asc", "20000101/can_c.asc", "20000101/"})
        SetAge(TRACE_DESTINATION + name, 2900);
    // The log name from GetLogFilename is relative to the trace root, as its use with
    // TRACE_DESTINATION shows.
    kelvora::test::TestEthernet device("e1a0");
    device.RegenerateLogFilename();
    const std::string log = device.GetLogFilename();
    const std::string data = kelvora::test::Noise(32 * kMiB);
    WriteFile(TRACE_DESTINATION + log, data);
    // The platform knows this one device under "e1a0"; its FilesInUse serves as the guard's busy
    // callback and as the marker for "archive in progress".
    std::map<std::string, TraceInterface*> traces{{"e1a0", &device}};
    Platform platform(traces);

    // The floor lies 12 MiB below what is available now.
    const std::uintmax_t floor_at = volume.Available() - 12 * kMiB;
    std::atomic<bool> done{false};
    // What the trace root held at each pass while the archive was built.
    std::vector<std::vector<std::string>> while_building;
    // The guard runs beside PrepareDownload, which blocks until the archive is built.
    std::thread guard([&] {
        WatchFreeSpace(
            [&] {
                const auto in_use = platform.FilesInUse();
                const auto listing = Listing(TRACE_DESTINATION);
                // Only passes during which something is in use are recorded, which are those while
                // the archive is being built.
                if (!in_use.empty()) while_building.push_back(listing);
                return volume.Available() + kFreeSpaceFloor - floor_at;
            },
            [&](std::chrono::seconds) {
                // A short sleep stands in for the interval; the loop goes on until the download is
                // prepared.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return !done;
            },
            [&] { return platform.FilesInUse(); });
    });
    const auto reply = kelvora::test::ParseReply(platform.PrepareDownload("zip"));
    // Set only after PrepareDownload returns, so the guard watches the whole build.
    done = true;
    guard.join();

    EXPECT_EQ(reply["return"], "0") << reply;
    // The reply names the archive as "/trace/<name>"; substr(7) strips those seven characters. The
    // default leaves an empty name, so opening it fails the content check.
    const std::string archive = TRACE_DESTINATION + reply.value("filename", "/trace/").substr(7);
    std::unique_ptr<FILE, int (*)(FILE*)> unzip(popen(("unzip -p " + archive).c_str(), "r"), pclose);
    // One byte more than the recording, so an archive holding extra data shows up as a size
    // mismatch.
    std::string packed(data.size() + 1, '\0');
    packed.resize(fread(&packed[0], 1, packed.size(), unzip.get()));
    EXPECT_TRUE(packed == data) << "the archive holds the whole recording";
    ASSERT_FALSE(while_building.empty());
    for (const auto& listing : while_building)
        EXPECT_NE(std::find(listing.begin(), listing.end(), log), listing.end()) << "the log being packed stays";
    // Listings are sorted, so a remaining 20000101 entry would come first; rfind at position 0
    // tests for that prefix.
    EXPECT_EQ(while_building.back().front().rfind("20000101", 0), std::string::npos)
        << "the old day goes while the archive is built";
}

// A recording writes 12 MB/s while the volume holds 30 small old trigger
// logs and a 48 MiB older recording, 40 MiB above the floor. Each removal
// lets less space back than the recording took meanwhile, yet none of the
// old files is open: the guard removes them without pause and the volume
// stays above the floor.
TEST(FreeSpaceGuardVolumeTest, KeepsTheFloorBesideAFastRecording) {
    // Ages run 2900 down to 2870, so the 30 trigger logs go oldest first and the 48 MiB recording
    // last.
    KELVORA_RERUN_IN_NAMESPACE({"ls"});
    kelvora::test::TraceVolume volume("192m");
    Build(TRACE_DESTINATION, {{"20240101/", 3000}, {"20240102/", 10}});
    std::vector<std::string> old_files;
    for (int i = 0; i < 30; ++i) old_files.push_back("20240101/trigger_" + std::to_string(i) + ".txt");
    old_files.push_back("20240101/can_can0_20240101100000.asc");
    for (size_t i = 0; i < old_files.size(); ++i) {
        // The last entry is the 48 MiB recording; every other is a 16 KiB trigger log.
        WriteFile(TRACE_DESTINATION + old_files[i], std::string(i + 1 < old_files.size() ? 16 * 1024 : 48 * kMiB, 'x'));
        SetAge(TRACE_DESTINATION + old_files[i], 2900 - static_cast<int>(i));
    }
    SetAge(TRACE_DESTINATION + "20240101/", 3000);
    const std::string live = TRACE_DESTINATION + "20240102/can_can0_20240102100000.asc";
    // 40 MiB of headroom. The 60 MiB written makes the volume short after 40 MiB, and freeing 48
    // MiB ends about 28 MiB above floor_at.
    const std::uintmax_t floor_at = volume.Available() - 40 * kMiB;

    std::atomic<bool> writing{true};
    std::atomic<bool> done{false};
    std::thread guard([&] {
        // The same shift as in the archive test places the guard's floor at floor_at.
        WatchFreeSpace([&] { return volume.Available() + kFreeSpaceFloor - floor_at; },
                       [&](std::chrono::seconds) {
                           // The interval, shortened: the recording outruns
                           // one removal per interval all the same.
                           std::this_thread::sleep_for(std::chrono::milliseconds(200));
                           return !done;
                       },
                       [&] { return std::vector<std::string>{live}; });
    });
    // 60 MiB in 5 s, 16 KiB at a time on a steady pace: more than an old
    // trigger log holds lands during each removal.
    {
        std::ofstream out(live, std::ios::binary);
        const std::string chunk(16 * 1024, 'r');
        const auto start = std::chrono::steady_clock::now();
        // 60 × 64 chunks of 16 KiB make 60 MiB, one every 5000000 / 3840 = 1302 µs.
        for (int i = 0; i < 60 * 64; ++i) {
            // sleep_until against a fixed start keeps the pace steady even when a write runs late.
            std::this_thread::sleep_until(start + i * std::chrono::microseconds(5000000 / (60 * 64)));
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.flush();
        }
    }
    // Measured before the guard is stopped, so it shows the state while the guard was still
    // active.
    const std::uintmax_t at_end = volume.Available();
    done = true;
    guard.join();

    // The message assumes at_end is below floor_at; it is printed only when the check fails.
    EXPECT_GE(at_end, floor_at) << "short of the floor by " << (floor_at - at_end) / kMiB << " MiB";
    EXPECT_EQ(Listing(TRACE_DESTINATION),
              (std::vector<std::string>{"20240101/", "20240102/", "20240102/can_can0_20240102100000.asc"}));
}

// An archive begins while the guard looks into the oldest day: the file
// it packs is known as in use before anything is removed.
TEST(RemoveOldestTraceTest, AsksWhatIsInUseRightBeforeTheRemoval) {
    // can_a (40) is the older file and would be removed if in-use status were asked only at the
    // start.
    TraceRoot root;
    Build(root.trace(), {{"20240101/", 50}, {"20240101/can_a.asc", 40}, {"20240101/can_b.asc", 30}});
    // `command -v ls` ends in a newline, which pop_back drops to leave a usable path.
    std::string ls = RunCommand("command -v ls");
    ls.pop_back();
    kelvora::test::StubPath stubs;
    // The stub appends its arguments to ls.runs and then runs the real ls, so each listing the
    // guard makes is counted.
    stubs.Add("ls", "echo \"$@\" >> " + stubs.dir() + "/ls.runs\nexec " + ls + " \"$@\"");
    const auto in_use = [&] {
        // Two listings: the trace directory, then the day.
        std::ifstream runs(stubs.dir() + "/ls.runs");
        int listings = 0;
        for (std::string line; std::getline(runs, line);) ++listings;
        // From the second listing on, can_a counts as in use; the expectation shows the guard asks
        // after listing the day and takes can_b.
        const bool begun = listings >= 2;
        return begun ? std::vector<std::string>{root.trace() + "20240101/can_a.asc"} : std::vector<std::string>{};
    };
    EXPECT_FALSE(RemoveOldestTrace(in_use));
    EXPECT_EQ(Listing(root.trace()), (std::vector<std::string>{"20240101/", "20240101/can_a.asc"}));
}

namespace {

// Drops CAP_LEASE from the calling thread: a lease on a file that the
// thread's user does not own is then refused, as on a volume without leases.
bool DropLeaseCapability() {
    // Version 3 carries two 32-bit words; pid 0 in the header means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_LEASE / 32 selects the word and CAP_LEASE % 32 the bit; only the effective set is
    // cleared.
    data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// An old recording that another process still reads (an archiver outside
// the appliance, say): its removal frees nothing yet, so the next removal
// waits the interval; a file open nowhere lets the next go at once. Where
// no lease can be had, the descriptors of every process tell.
TEST(WatchFreeSpaceTest, FileHeldOpenByAnotherProcessWaitsItsTurn) {
    // `held`: a child process keeps the file open; `leases`: whether the guard thread keeps
    // CAP_LEASE.
    const struct {
        const char* what;
        bool held, leases;
    } rows[] = {{"held open", true, true},
                {"open nowhere", false, true},
                {"held open, no lease", true, false},
                {"open nowhere, no lease", false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), {{"20240101/", 50}, {"20240101/can_a.asc", 40}, {"20240101/can_b.asc", 30}});
        // Rewriting can_a to 64 KiB changes its time and its folder's, so both are dated again.
        WriteFile(root.trace() + "20240101/can_a.asc", std::string(64 * 1024, 'x'));
        SetAge(root.trace() + "20240101/can_a.asc", 40);
        SetAge(root.trace() + "20240101/", 50);
        const std::string path = root.trace() + "20240101/can_a.asc";
        // Owned by another user: only CAP_LEASE lets the guard take a lease.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        pid_t reader = -1;
        if (row.held) {
            // The child opens the file read-only and pauses until killed; a failed open ends it
            // with status 1.
            reader = fork();
            if (reader == 0) {
                const int fd = open(path.c_str(), O_RDONLY);
                if (fd < 0) _exit(1);
                pause();
                _exit(0);
            }
            // Waits up to 5 s until /proc shows the child's descriptor on the file, so the guard
            // never runs before it is held.
            ASSERT_TRUE(kelvora::test::WaitUntil(
                [&] {
                    const std::string fds = "/proc/" + std::to_string(reader) + "/fd";
                    std::error_code gone;
                    for (fs::directory_iterator fd(fds, gone), end; !gone && fd != end; fd.increment(gone))
                        if (fs::read_symlink(fd->path(), gone) == path) return true;
                    return false;
                },
                std::chrono::seconds(5)));
        }
        // Every figure is short, so only the pacing decides how many removals happen before the
        // first wait.
        GuardScript script(root.trace(), {0, 0, 0});
        // Dropping the capability in its own thread confines it to that thread and the guard
        // running there.
        std::thread guard([&] {
            if (!row.leases) {
                ASSERT_TRUE(DropLeaseCapability());
                // Trying for a write lease here shows the lease really is refused before the guard
                // relies on that.
                const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(probe, 0);
                EXPECT_NE(fcntl(probe, F_SETLEASE, F_WRLCK), 0) << "no lease to be had";
                close(probe);
            }
            script.Run();
        });
        guard.join();
        if (row.held) {
            // Killed and reaped only after the guard has finished, so the file stays held during
            // the whole run.
            kill(reader, SIGKILL);
            waitpid(reader, nullptr, 0);
        }
        // Held open: can_a goes, then the guard waits. Open nowhere: can_a, can_b and 20240101/ go
        // without pause, and the fourth query finds no figure and ends in a wait.
        const std::vector<std::string> paced = {"space 20240101/ 20240101/can_a.asc 20240101/can_b.asc",
                                                "space 20240101/ 20240101/can_b.asc", "wait 10"};
        const std::vector<std::string> burst = {"space 20240101/ 20240101/can_a.asc 20240101/can_b.asc",
                                                "space 20240101/ 20240101/can_b.asc", "space 20240101/", "space",
                                                "wait 10"};
        EXPECT_EQ(script.events, row.held ? paced : burst);
    }
}
