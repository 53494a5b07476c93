/*
 * Tests the version reply and the reboot and poweroff commands of ProjectInfo. The fixture sets
 * PATH to a stub directory, so each power command runs a shell stub whose exit code, absence, hang
 * or signal the test controls. Each reply is parsed as JSON and compared. Stubs write their
 * argument count to a marker file, so a test can check the program ran with no argument. Failure
 * statuses pair the program name with strerror of the code.
 */
#include "project-info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "test-support.h"

using kelvora::test::ParseReply;

namespace {

// Only the stub directory is searched, so no real reboot or poweroff can
// ever be found; the stubs need nothing but /bin/sh and its builtins.
class PowerCommandTest : public ::testing::Test {
protected:
    kelvora::test::StubPath stubs;

    // PATH is overwritten before any test body runs, so the power commands search only the stub
    // directory.
    PowerCommandTest() { setenv("PATH", stubs.dir().c_str(), 1); }

    // A stub that notes how many arguments it got and exits with `code`.
    void AddStub(const std::string& program, int code) {
        // "$#" is the argument count: a call with no arguments writes "0\n" to the marker, which
        // ExitCodeBecomesTheReply reads back.
        stubs.Add(program, "printf '%s\\n' \"$#\" > '" + Marker(program) + "'\nexit " + std::to_string(code));
    }
    std::string Marker(const std::string& program) const { return stubs.dir() + "/" + program + ".ran"; }
};

struct PowerCommand {
    const char* program;
    std::function<std::string()> run;
};

// Each power test loops over both pairs, checking reboot through Reboot and poweroff through
// Shutdown.
const PowerCommand kCommands[] = {{"reboot", ProjectInfo::Reboot}, {"poweroff", ProjectInfo::Shutdown}};

}  // namespace

TEST(ProjectInfoTest, InfoCarriesOnlyTheVersion) {
    EXPECT_EQ(ParseReply(ProjectInfo::GetInfo()), (nlohmann::json{{"version", "0.1.71"}}));
}

TEST_F(PowerCommandTest, ExitCodeBecomesTheReply) {
    for (const auto& command : kCommands) {
        for (const int code : {0, 1, 13, 255}) {
            SCOPED_TRACE(std::string(command.program) + " exits " + std::to_string(code));
            AddStub(command.program, code);
            // For example, poweroff exiting 13 expects return "13" and status "poweroff - "
            // followed by strerror(13), while exit 0 expects status "OK".
            const nlohmann::json expected =
                code == 0 ? nlohmann::json{{"return", "0"}, {"status", "OK"}}
                          : nlohmann::json{{"return", std::to_string(code)},
                                           {"status", std::string(command.program) + " - " + std::strerror(code)}};
            EXPECT_EQ(ParseReply(command.run()), expected);
            // Run once, with no argument.
            EXPECT_EQ(kelvora::test::ReadFile(Marker(command.program)), "0\n");
        }
    }
}

// This fixture adds no stub here, so the search finds no program and the reply carries ENOENT.
TEST_F(PowerCommandTest, MissingProgramReportsItsErrorNumber) {
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.program);
        EXPECT_EQ(ParseReply(command.run()),
                  (nlohmann::json{{"return", std::to_string(ENOENT)},
                                  {"status", std::string(command.program) + " - " + std::strerror(ENOENT)}}));
    }
}

TEST_F(PowerCommandTest, CommandThatDoesNotFinishIsAFailure) {
    struct Case {
        const char* what;
        const char* body;
        int code;
    } cases[] = {
        {"hangs past its limit", "exec /bin/sleep 30", ETIME},
        {"ends by a signal", "kill -KILL $$", EINTR},
    };
    for (const auto& command : kCommands) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command.program) + " " + c.what);
            stubs.Add(command.program, c.body);
            EXPECT_EQ(ParseReply(command.run()),
                      (nlohmann::json{{"return", std::to_string(c.code)},
                                      {"status", std::string(command.program) + " - " + std::strerror(c.code)}}));
        }
    }
}
