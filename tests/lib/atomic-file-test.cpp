#include "atomic-file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test-support.h"

namespace fs = std::filesystem;
using kelvora::test::ReadFile;
using kelvora::test::TempDir;
using kelvora::test::WriteFile;

namespace {

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

mode_t Mode(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

}  // namespace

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
        EXPECT_EQ(Mode(path), c.expected_mode);
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"settings"}) << "no temporary file is left";
    }
}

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
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"folder"});
        EXPECT_TRUE(fs::is_empty(dir.path() + "/folder"));
    }
}

TEST(AtomicFile, ReaderSeesTheOldOrTheNewTextNeverAPart) {
    // A reader (a trigger board showing its address) may read while the
    // request thread rewrites the file: truncate-and-write would show it an
    // empty or half-written document.
    TempDir dir;
    const std::string path = dir.path() + "/settings";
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
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(AtomicFile::Write(path, texts[i % 2]));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}
