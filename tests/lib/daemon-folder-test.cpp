/*
 * These tests check DaemonFolder::Make and MakeToWriteIn. Both create missing folders only at or
 * below the daemon's folder, the one holding SETTINGS_DESTINATION, and report an errno through
 * value(), 0 on success. The fixture saves and restores SETTINGS_DESTINATION and sets umask 077,
 * so the tests can show that new folders still get mode 0755. The first test works through a table
 * of folder layouts, each in a fresh TempDir, and compares the Listing of the base with what is
 * expected. The second mounts a tmpfs on <base>/var to produce EROFS and ENOSPC. It also checks
 * that StagingFolder::Make answers the same error and leaves the volume untouched.
 */
#include "daemon-folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "destinations.h"
#include "staging-folder.h"
#include "test-support.h"
#include "tmpfs-mount.h"

namespace fs = std::filesystem;
using kelvora::test::Listing;
using kelvora::test::ReadFile;
using kelvora::test::TempDir;
using kelvora::test::WriteFile;

namespace {

// The daemon's folder is <base>/var/kelvora, its settings file's folder;
// each case starts from an empty <base>, under a umask that takes every
// right from others.
class DaemonFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_settings = SETTINGS_DESTINATION;
        // umask returns the previous mask, which TearDown puts back.
        saved_umask = umask(077);
    }
    void TearDown() override {
        // SETTINGS_DESTINATION is global, so each test sets it back for the tests that follow.
        SETTINGS_DESTINATION = saved_settings;
        umask(saved_umask);
    }

    std::string saved_settings;
    mode_t saved_umask = 0;
};

}  // namespace

TEST_F(DaemonFolderTest, MakesWhatIsMissingBelowTheDaemonsFolderOnly) {
    // before builds the layout, folder is what gets made, error is the expected errno, and after
    // is the expected Listing, where folders end in "/".
    struct Case {
        const char* what;
        std::function<void(const std::string& base)> before;
        const char* folder;  // below <base>
        int error;
        std::vector<std::string> after;  // Listing of <base>
    } cases[] = {
        {"the daemon's folder and the trace root missing",
         [](const std::string& base) { fs::create_directory(base + "/var"); },
         "var/kelvora/trace/20260101/",
         0,
         {"var/", "var/kelvora/", "var/kelvora/trace/", "var/kelvora/trace/20260101/"}},
        {"only the day's folder missing",
         [](const std::string& base) { fs::create_directories(base + "/var/kelvora/trace"); },
         "var/kelvora/trace/20260101",
         0,
         {"var/", "var/kelvora/", "var/kelvora/trace/", "var/kelvora/trace/20260101/"}},
        {"the daemon's folder itself",
         [](const std::string& base) { fs::create_directory(base + "/var"); },
         "var/kelvora/",
         0,
         {"var/", "var/kelvora/"}},
        {"all there already",
         [](const std::string& base) { fs::create_directories(base + "/var/kelvora/platform"); },
         "var/kelvora/platform/",
         0,
         {"var/", "var/kelvora/", "var/kelvora/platform/"}},
        {"the daemon's folder's parent missing", [](const std::string&) {}, "var/kelvora/trace/20260101/", ENOENT, {}},
        {"the daemon's folder's parent", [](const std::string&) {}, "var/", ENOENT, {}},
        {"beside the daemon's folder",
         [](const std::string& base) { fs::create_directory(base + "/var"); },
         "var/other/trace/",
         ENOENT,
         {"var/"}},
        {"a path that climbs out of the daemon's folder",
         [](const std::string& base) { fs::create_directory(base + "/var"); },
         "var/kelvora/../other/",
         ENOENT,
         {"var/"}},
        {"a trace root that is a file",
         [](const std::string& base) {
             fs::create_directories(base + "/var/kelvora");
             // A plain file holds the trace root's place; creating a folder below it gives
             // ENOTDIR, and its content must stay.
             WriteFile(base + "/var/kelvora/trace", "a user's");
         },
         "var/kelvora/trace/20260101/",
         ENOTDIR,
         {"var/", "var/kelvora/", "var/kelvora/trace"}},
        {"a trace root that is a dangling link",
         [](const std::string& base) {
             fs::create_directories(base + "/var/kelvora");
             // The link names a target that does not exist.
             fs::create_directory_symlink(base + "/gone", base + "/var/kelvora/trace");
         },
         "var/kelvora/trace/20260101/",
         ENOENT,
         {"var/", "var/kelvora/", "var/kelvora/trace"}},
        {"the dangling link itself",
         [](const std::string& base) {
             fs::create_directories(base + "/var/kelvora");
             fs::create_directory_symlink(base + "/gone", base + "/var/kelvora/trace");
         },
         "var/kelvora/trace/",
         EEXIST,
         {"var/", "var/kelvora/", "var/kelvora/trace"}},
        {"a daemon's folder that is a dangling link",
         [](const std::string& base) {
             fs::create_directory(base + "/var");
             fs::create_directory_symlink(base + "/gone", base + "/var/kelvora");
         },
         "var/kelvora/trace/20260101/",
         ENOENT,
         {"var/", "var/kelvora"}},
        {"a trace root that is a link to a folder",
         [](const std::string& base) {
             fs::create_directories(base + "/var/kelvora");
             // The link leads to a real folder, so the day's folder is created inside "disk".
             fs::create_directory(base + "/disk");
             fs::create_directory_symlink(base + "/disk", base + "/var/kelvora/trace");
         },
         "var/kelvora/trace/20260101/",
         0,
         {"disk/", "disk/20260101/", "var/", "var/kelvora/", "var/kelvora/trace"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string& base = dir.path();
        // This fixes the daemon's folder at <base>/var/kelvora for the case.
        SETTINGS_DESTINATION = base + "/var/kelvora/settings";
        c.before(base);
        const auto before = Listing(base);

        // Every case is run first with Make and then with MakeToWriteIn on the same base; a folder
        // made by Make is already there for the second call.
        EXPECT_EQ(DaemonFolder::Make(base + "/" + c.folder).value(), c.error);
        // A file written in the folder meets the link to nothing, not EEXIST.
        EXPECT_EQ(DaemonFolder::MakeToWriteIn(base + "/" + c.folder).value(), c.error == EEXIST ? ENOENT : c.error);
        const auto after = Listing(base);
        EXPECT_EQ(after, c.after);
        for (const auto& name : after) {
            // Only folders that are new in this case are checked; existing ones and plain files or
            // links are skipped.
            if (name.back() != '/' || std::find(before.begin(), before.end(), name) != before.end()) continue;
            SCOPED_TRACE(name);
            // Mode 0755 is checked despite the 077 umask.
            EXPECT_EQ(kelvora::test::ModeOf(base + "/" + name), 0755u) << "whatever the umask";
        }
        const std::string user_file = base + "/var/kelvora/trace";
        // Passes when there is no such file, or when the user's file still holds its text.
        EXPECT_TRUE(!fs::is_regular_file(user_file) || ReadFile(user_file) == "a user's") << "left as it was";
    }
}

// A volume that takes no folder: the answer names what refused the first
// missing folder, the error the user can act on, not what the folders below
// it met for its absence. A folder whose link leads nowhere is missing.
TEST_F(DaemonFolderTest, NamesWhatRefusedTheFirstMissingFolder) {
    // Reruns in a private namespace, where mounting a tmpfs is allowed without touching the host.
    KELVORA_RERUN_IN_NAMESPACE({});
    struct Case {
        const char* what;
        const char* volume;  // tmpfs size and options of <base>/var
        std::function<void(const std::string& var)> before;
        bool read_only;
        const char* folder;  // below <base>
        int error;
    } cases[] = {
        {"read-only without the daemon's folder", "1m", [](const std::string&) {}, true, "var/kelvora/trace/20260101/",
         EROFS},
        {"read-only, the daemon's folder itself", "1m", [](const std::string&) {}, true, "var/kelvora/", EROFS},
        {"read-only without the trace root", "1m",
         [](const std::string& var) { fs::create_directory(var + "/kelvora"); }, true, "var/kelvora/trace/20260101/",
         EROFS},
        {"read-only, the daemon's folder a link to nothing", "1m",
         [](const std::string& var) { fs::create_directory_symlink(var + "/missing", var + "/kelvora"); }, true,
         "var/kelvora/trace/20260101/", ENOENT},
        {"no inode left", "1m,nr_inodes=64",
         [](const std::string& var) {
             fs::create_directory(var + "/kelvora");
             kelvora::test::UseUpInodes(var);
         },
         false, "var/kelvora/trace/20260101/", ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string var = dir.path() + "/var";
        fs::create_directory(var);
        // Each case gets its own tmpfs size and options; "nr_inodes=64" limits the volume to 64
        // inodes.
        kelvora::test::TmpfsMount volume(var, c.volume);
        c.before(var);
        // The volume turns read-only only after before() has laid out its folders.
        if (c.read_only) volume.MakeReadOnly();
        SETTINGS_DESTINATION = var + "/kelvora/settings";
        const auto before = Listing(var);

        EXPECT_EQ(DaemonFolder::Make(dir.path() + "/" + c.folder).value(), c.error);
        // StagingFolder::Make must report the same error, because it makes its folder through the
        // same path first.
        EXPECT_EQ(StagingFolder::Make(dir.path() + "/" + c.folder).value(), c.error) << "making its folder first";
        // On every failure the volume's listing is unchanged, so no folder was left half made.
        EXPECT_EQ(Listing(var), before);
    }
}
