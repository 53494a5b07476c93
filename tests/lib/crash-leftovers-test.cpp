#include "crash-leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "destinations.h"
#include "test-support.h"

namespace fs = std::filesystem;
using kelvora::test::Listing;
using kelvora::test::WriteFile;

// Only plain files directly in the staging folders of the platforms, the
// settings and the archives go, with a staging folder left empty, and the
// unfinished archives that earlier builds left in the trace folder. Files
// named by hand, however they look (zip's temporary form too), links and
// folders stay.
TEST(CrashLeftoversTest, RemovesOnlyWhatACutShortWriteLeaves) {
    kelvora::test::TraceRoot root;
    fs::create_directory(PLATFORM_DESTINATION);
    fs::create_directory(TRACE_DESTINATION + "20261213");
    const struct {
        std::string path;  // below the root's base; a folder when it ends in "/"
        bool removed;
    } rows[] = {
        {"platform/..staging/", false},
        {"platform/..staging/bench.a1B2c3", true},
        {"platform/..staging/.x y.000000", true},
        {"platform/..staging/anything", true},
        {"platform/..staging/folder/", false},
        {"platform/..staging/folder/bench.a1B2c3", false},
        {"platform/bench", false},
        {"platform/.bench", false},
        {"platform/.bench.a1B2c3", false},
        {"platform/.road.backup", false},
        {"platform/.x y.000000", false},
        {"platform/.folder.a1B2c3/", false},
        {"..staging/", false},
        {"..staging/settings.Zz09aA", true},
        {"settings", false},
        {".settings.Zz09aA", false},
        {".settings.backup", false},
        {".bench.a1B2c3", false},
        {"trace/..staging/", true},
        {"trace/..staging/.2026_1213_010203.zip.part", true},
        {"trace/..staging/ziAb12Cd", true},
        {"trace/.2026_1213_010203.zip.part", true},
        {"trace/.2026_1213_010203.tar.gz.part", true},
        {"trace/ziAb12Cd", false},
        {"trace/zipfiles", false},
        {"trace/2026_1213_010203.zip", false},
        {"trace/2026_1213_010203.tar.gz", false},
        {"trace/.2026_1213_010203.zip", false},
        {"trace/.2026_1213_01020.zip.part", false},
        {"trace/ziAb12C", false},
        {"trace/zip", false},
        {"trace/20261213/ziAb12Cd", false},
        {"trace/20261213/.2026_1213_010203.zip.part", false},
        {"trace/20261213/.bench.a1B2c3", false},
    };
    for (const auto& row : rows) {
        const std::string path = root.base() + "/" + row.path;
        if (row.path.back() == '/')
            fs::create_directory(path);
        else
            WriteFile(path, "x");
    }
    // A link in a staging folder leads elsewhere: neither goes.
    fs::create_symlink(root.base() + "/platform/bench", root.base() + "/platform/..staging/link.a1B2c3");
    fs::create_symlink(root.base() + "/settings", root.base() + "/..staging/settings.link00");
    std::vector<std::string> kept = Listing(root.base());
    for (const auto& row : rows)
        if (row.removed) kept.erase(std::find(kept.begin(), kept.end(), row.path));

    CrashLeftovers::Remove();
    EXPECT_EQ(Listing(root.base()), kept);
}

// A staging folder that is a link is none of the daemon's making: what it
// leads to is left alone.
TEST(CrashLeftoversTest, StagingFolderThatIsALinkIsNotFollowed) {
    kelvora::test::TraceRoot root;
    fs::create_directory(PLATFORM_DESTINATION);
    fs::create_directory(root.base() + "/kept");
    WriteFile(root.base() + "/kept/bench.a1B2c3", "x");
    for (const std::string& staging :
         {root.base() + "/platform/..staging", root.base() + "/..staging", root.base() + "/trace/..staging"}) {
        SCOPED_TRACE(staging);
        fs::create_directory_symlink(root.base() + "/kept", staging);
        CrashLeftovers::Remove();
        EXPECT_EQ(Listing(root.base() + "/kept"), std::vector<std::string>{"bench.a1B2c3"});
        EXPECT_TRUE(fs::is_symlink(staging));
        fs::remove(staging);
    }
}

// A fresh appliance has none of the folders yet.
TEST(CrashLeftoversTest, MissingFoldersAreNoFault) {
    kelvora::test::TraceRoot root;
    fs::remove(TRACE_DESTINATION);
    EXPECT_NO_THROW(CrashLeftovers::Remove());
    EXPECT_TRUE(fs::is_empty(root.base()));
}
