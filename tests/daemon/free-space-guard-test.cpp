#include "free-space-guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "destinations.h"
#include "test-support.h"

namespace fs = std::filesystem;
using kelvora::test::TempDir;
using kelvora::test::TraceRoot;
using kelvora::test::WriteFile;

namespace {

// One entry below the trace root: a folder when the path ends in "/", a
// link when `link` is set, else a file. `age` in minutes orders them.
struct Entry {
    std::string path;
    int age;
    std::string link = "";
};

void SetAge(const std::string& path, int minutes) {
    const timespec when{time(nullptr) - minutes * 60, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Creates the entries, then dates them, since a new child touches its folder.
void Build(const std::string& root, const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        const std::string path = root + entry.path;
        if (!entry.link.empty())
            fs::create_symlink(entry.link, path);
        else if (entry.path.back() == '/')
            fs::create_directory(path);
        else
            WriteFile(path, "data of " + entry.path);
    }
    for (const auto& entry : entries) SetAge(root + entry.path, entry.age);
}

// Every entry below `root`, relative, folders ending in "/"; links not followed.
std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> names;
    if (!fs::is_directory(root)) return names;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(item.path(), root).string();
        if (item.is_directory() && !item.is_symlink()) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Without(std::vector<std::string> names, const std::string& gone) {
    names.erase(std::remove(names.begin(), names.end(), gone), names.end());
    return names;
}

}  // namespace

TEST(RunCommandTest, ReturnsTheWholeOutputWhateverTheExitStatus) {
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        const auto before = Listing(root.trace());

        EXPECT_FALSE(RemoveOldestTrace());
        EXPECT_EQ(Listing(root.trace()), Without(before, row.removed));
    }
}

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

TEST(RemoveOldestTraceTest, RemovesNothingWithoutTraceDirectory) {
    TraceRoot root;
    fs::remove(root.trace());
    EXPECT_TRUE(RemoveOldestTrace());

    WriteFile(root.base() + "/trace", "not a folder");
    EXPECT_TRUE(RemoveOldestTrace());
    EXPECT_TRUE(fs::is_regular_file(root.base() + "/trace"));
}

TEST(RemoveOldestTraceTest, RemovesALinkButNothingItLeadsTo) {
    TempDir outside;
    WriteFile(outside.path() + "/precious", "keep");
    SetAge(outside.path() + "/precious", 500);
    TraceRoot root;
    Build(root.trace(), {{"elsewhere", 90, outside.path()}, {"20240101/", 50}, {"20240101/can_a.asc", 40}});

    EXPECT_FALSE(RemoveOldestTrace());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.trace() + "elsewhere")));
    EXPECT_EQ(kelvora::test::ReadFile(outside.path() + "/precious"), "keep");
    EXPECT_EQ(Listing(root.trace()), (std::vector<std::string>{"20240101/", "20240101/can_a.asc"}));
}

TEST(RemoveOldestTraceTest, FolderHoldingOnlyDotNamesIsAnError) {
    TraceRoot root;
    Build(root.trace(), {{"20240101/", 50}, {"20240101/.keep", 40}});
    EXPECT_THROW(RemoveOldestTrace(), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(root.trace() + "20240101/.keep"));
}

namespace {

// Drives the guard's loop: answers the scripted space figures in turn and
// writes down every query (with what is left) and every wait.
class GuardScript {
public:
    GuardScript(const std::string& trace, std::vector<std::uintmax_t> figures)
        : trace(trace), figures(std::move(figures)) {}

    void Run() {
        WatchFreeSpace(
            [this] {
                std::string event = "space";
                for (const auto& name : Listing(trace)) event += " " + name;
                events.push_back(event);
                if (next == figures.size()) throw std::runtime_error("no space figure left");
                return figures[next++];
            },
            [this](std::chrono::seconds interval) {
                events.push_back("wait " + std::to_string(interval.count()));
                return false;
            });
    }

    std::vector<std::string> events;

private:
    std::string trace;
    std::vector<std::uintmax_t> figures;
    size_t next = 0;
};

}  // namespace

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
        // Removing a file makes its folder new again.
        {"short until three entries are gone",
         three,
         {0, kFreeSpaceFloor - 1, kFreeSpaceFloor - 1, kFreeSpaceFloor + 1},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip",
          "space 20240101/ 20240102/ 2024_0101_120000.zip", "space 20240101/ 20240102/", "space 20240101/", "wait 10"}},
        {"short with nothing to remove", {{".old", 90}}, {0}, {"space .old", "wait 10"}},
        {"failing removal",
         {{"20240101/", 50}, {"20240101/.keep", 40}},
         {0},
         {"space 20240101/ 20240101/.keep", "wait 10"}},
        {"failing space query",
         three,
         {},
         {"space 20240101/ 20240101/can_a.asc 20240102/ 2024_0101_120000.zip", "wait 10"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TraceRoot root;
        Build(root.trace(), row.entries);
        GuardScript script(root.trace(), row.figures);
        script.Run();
        EXPECT_EQ(script.events, row.events);
    }
}

TEST(WatchFreeSpaceTest, WaitsWhenTheTraceDirectoryIsMissing) {
    TraceRoot root;
    fs::remove(root.trace());
    GuardScript script(root.trace(), {0});
    script.Run();
    EXPECT_EQ(script.events, (std::vector<std::string>{"space", "wait 10"}));
}
