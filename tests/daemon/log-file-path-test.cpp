/*
 * Checks that LogFilePath gives /var/log/kelvora/ followed by a local-time stamp of the form
 * YYYYMMDD_HHMMSS that lies between two clock readings taken around the call.
 */
#include "log-file-path.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

TEST(LogFilePathTest, NamesTheStartTimeUnderTheLogFolder) {
    const auto Now = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[32] = {};
        std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
        return std::string(text);
    };
    const std::string before = Now();
    const std::string path = LogFilePath();
    const std::string after = Now();

    ASSERT_TRUE(std::regex_match(path, std::regex("/var/log/kelvora/[0-9]{8}_[0-9]{6}"))) << path;
    const std::string stamp = path.substr(std::string("/var/log/kelvora/").size());
    // The stamps have fixed-width digits, so comparing them as text orders them the same way as in
    // time, and the two comparisons bracket the call.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}
