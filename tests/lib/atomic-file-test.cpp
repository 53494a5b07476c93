/*
 * Tests AtomicFile::Write, which returns a std::error_code that is false on success and replaces a
 * file through a temporary made in a "..staging" folder beside it. The tests check the content and
 * the kept mode, 0644 for a new file, and that the staging folder is 0755 and left empty. They
 * also check the error codes and that a failure leaves nothing behind. inotify events show the
 * temporary file exists only in the staging folder, a non-directory "..staging" fails the write,
 * and a concurrent reader never sees partial text.
 */
#include "atomic-file.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test-support.h"

namespace fs = std::filesystem;
using kelvora::test::ReadFile;
using kelvora::test::TempDir;
using kelvora::test::WriteFile;

namespace {

// Sorted.
std::vector<std::string> Entries(const std::string& dir) {
    // Lists one level only. Sorting makes the comparison independent of directory iteration order.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The target is removed before each case. The shorter text replacing the longer one shows no old
// tail survives. "..staging" sorts before "settings" because '.' precedes 's'.
TEST(AtomicFile, ReplacesTheWholeFileAndKeepsItsMode) {
    TempDir dir;
    const std::string path = dir.path() + "/settings";
    struct Case {
        const char* what;
        const char* before;  // nullptr: no file yet
        mode_t mode;
        mode_t expected_mode;
    } cases[] = {
        {"new file", nullptr, 0, 0644},
        {"longer file replaced by a shorter text", "{\"platform\":\"a much longer old value\"}", 0600, 0600},
        {"file readable by all", "{}", 0664, 0664},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        if (c.before) {
            WriteFile(path, c.before);
            chmod(path.c_str(), c.mode);
        }
        EXPECT_FALSE(AtomicFile::Write(path, "{\"platform\":\"x\"}"));
        EXPECT_EQ(ReadFile(path), "{\"platform\":\"x\"}");
        EXPECT_EQ(kelvora::test::ModeOf(path), c.expected_mode);
        EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"..staging", "settings"}));
        EXPECT_TRUE(fs::is_empty(dir.path() + "/..staging")) << "no temporary file is left";
        EXPECT_EQ(kelvora::test::ModeOf(dir.path() + "/..staging"), 0755u);
    }
}

// A missing parent gives ENOENT and a directory at the target path gives EISDIR. Neither case may
// create anything in "folder".
TEST(AtomicFile, FailedWriteLeavesNothingBehind) {
    TempDir dir;
    fs::create_directory(dir.path() + "/folder");
    struct Case {
        const char* what;
        std::string path;
        std::errc expected;
    } cases[] = {
        {"missing folder", dir.path() + "/missing/settings", std::errc::no_such_file_or_directory},
        {"a folder in the way", dir.path() + "/folder", std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AtomicFile::Write(c.path, "text"), std::make_error_code(c.expected));
        // The staging folder may stay, empty.
        std::vector<std::string> entries = Entries(dir.path());
        // If the staging folder exists it sorts first, so only entries[0] needs checking.
        if (!entries.empty() && entries[0] == "..staging") {
            EXPECT_TRUE(fs::is_empty(dir.path() + "/..staging"));
            entries.erase(entries.begin());
        }
        EXPECT_EQ(entries, std::vector<std::string>{"folder"});
        EXPECT_TRUE(fs::is_empty(dir.path() + "/folder"));
    }
}

// The temporary file is made in the staging folder and nowhere else: the
// target's folder sees only the finished file arrive, under its own name.
TEST(AtomicFile, TemporaryFileLivesOnlyInTheStagingFolder) {
    // The first write creates the staging folder, so the second watch can be added before the
    // write that is observed.
    TempDir dir;
    const std::string path = dir.path() + "/settings";
    ASSERT_FALSE(AtomicFile::Write(path, "first"));
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    const uint32_t kinds = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
    const int folder = inotify_add_watch(events, dir.path().c_str(), kinds);
    const int staging = inotify_add_watch(events, (dir.path() + "/..staging").c_str(), kinds);
    ASSERT_GE(folder, 0);
    ASSERT_GE(staging, 0) << "no staging folder";

    ASSERT_FALSE(AtomicFile::Write(path, "second"));
    EXPECT_EQ(ReadFile(path), "second");
    std::vector<std::string> seen;
    // The alignment lets the buffer be read as inotify_event. Each record is the header plus len
    // bytes of padded name, which is how at advances.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = read(events, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        std::string name = event->len > 0 ? event->name : "";
        // The temporary file's suffix varies, so any name starting with "settings." in the staging
        // folder is folded to "settings.*".
        if (event->wd == staging && name.rfind("settings.", 0) == 0) name = "settings.*";
        const char* kind = (event->mask & IN_CREATE)       ? "create "
                           : (event->mask & IN_MOVED_FROM) ? "move from "
                           : (event->mask & IN_MOVED_TO)   ? "move to "
                                                           : "delete ";
        seen.push_back(std::string(event->wd == staging ? "..staging/" : "") + kind + name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    close(events);
    // The target folder sees only the move in and the staging folder only create and move out. No
    // delete occurs, so the temporary file is renamed, not copied.
    EXPECT_EQ(seen, (std::vector<std::string>{"..staging/create settings.*", "..staging/move from settings.*",
                                              "move to settings"}));
}

// Whatever else bears the staging folder's name is not the daemon's: the
// write fails with the reason, and that file, link or its target stay as
// they were.
TEST(AtomicFile, StagingNameTakenByAnotherFileFailsTheWrite) {
    // Each case gets a folder named after its text with something non-directory at "..staging".
    // The write fails with ENOTDIR, creates nothing, and leaves the entry's type as it was, since
    // symlink_status does not follow links. The user's file keeps "mine", the linked folder stays
    // empty and the dangling link's target is not created.
    TempDir dir;
    fs::create_directory(dir.path() + "/elsewhere");
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"a user's file", [](const std::string& at) { WriteFile(at, "mine"); }},
        {"a link to a folder",
         [&](const std::string& at) { fs::create_directory_symlink(dir.path() + "/elsewhere", at); }},
        {"a link to nothing", [&](const std::string& at) { fs::create_symlink(dir.path() + "/nothing", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.path() + "/" + c.what;
        fs::create_directory(folder);
        c.make(folder + "/..staging");
        const auto before = fs::symlink_status(folder + "/..staging").type();

        EXPECT_EQ(AtomicFile::Write(folder + "/settings", "text"), std::make_error_code(std::errc::not_a_directory));
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"..staging"});
        EXPECT_EQ(fs::symlink_status(folder + "/..staging").type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(ReadFile(folder + "/..staging"), "mine");
        }
        EXPECT_TRUE(fs::is_empty(dir.path() + "/elsewhere"));
        EXPECT_FALSE(fs::exists(dir.path() + "/nothing"));
    }
}

TEST(AtomicFile, ReaderSeesTheOldOrTheNewTextNeverAPart) {
    // A reader (a trigger board showing its address) may read while the
    // request thread rewrites the file: truncate-and-write would show it an
    // empty or half-written document.
    TempDir dir;
    const std::string path = dir.path() + "/settings";
    // Texts of 200000 and 300000 bytes make a partial read likely if the file were rewritten in
    // place.
    const std::string texts[] = {std::string(200000, 'a'), std::string(300000, 'b')};
    ASSERT_FALSE(AtomicFile::Write(path, texts[0]));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = ReadFile(path);
            if (seen != texts[0] && seen != texts[1]) ++torn;
        }
    });
    // i % 2 alternates the texts, starting with texts[0], the current content. The reader counts
    // every read that matches neither text.
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(AtomicFile::Write(path, texts[i % 2]));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}
