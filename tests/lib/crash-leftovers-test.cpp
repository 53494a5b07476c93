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

// Only files of exactly the forms a cut-short write leaves, directly in the
// folder that such a write uses, go; everything beside them stays.
TEST(CrashLeftoversTest, RemovesOnlyWhatACutShortWriteLeaves) {
    kelvora::test::TraceRoot root;
    fs::create_directory(PLATFORM_DESTINATION);
    fs::create_directory(TRACE_DESTINATION + "20261213");
    const struct {
        std::string path;  // below the root's base; a folder when it ends in "/"
        bool removed;
    } rows[] = {
        {"platform/.bench.a1B2c3", true},
        {"platform/.x y.000000", true},
        {"platform/bench", false},
        {"platform/.bench", false},
        {"platform/.bench.a1B2c", false},
        {"platform/bench.a1B2c3", false},
        {"platform/.folder.a1B2c3/", false},
        {"settings", false},
        {".settings.Zz09aA", true},
        {".settings.Zz09a", false},
        {".other.Zz09aA", false},
        {".bench.a1B2c3", false},
        {"trace/.2026_1213_010203.zip.part", true},
        {"trace/.2026_1213_010203.tar.gz.part", true},
        {"trace/ziAb12Cd", true},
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
    // A link of a leftover's form leads elsewhere: neither goes.
    fs::create_symlink(root.base() + "/platform/bench", root.base() + "/platform/.link.a1B2c3");
    std::vector<std::string> kept = Listing(root.base());
    for (const auto& row : rows)
        if (row.removed) kept.erase(std::find(kept.begin(), kept.end(), row.path));

    CrashLeftovers::Remove();
    EXPECT_EQ(Listing(root.base()), kept);
}

// A fresh appliance has none of the folders yet.
TEST(CrashLeftoversTest, MissingFoldersAreNoFault) {
    kelvora::test::TraceRoot root;
    fs::remove(TRACE_DESTINATION);
    EXPECT_NO_THROW(CrashLeftovers::Remove());
    EXPECT_TRUE(fs::is_empty(root.base()));
}
