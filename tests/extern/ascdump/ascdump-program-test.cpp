/*
 * Runs the ascdump and can-trace programs through the shell against an interface that does not
 * exist, or with the wrong number of arguments. It checks that they exit non-zero, print nothing
 * on standard output and explain themselves on standard error. Where the kernel refuses CAN
 * sockets, the message must contain the kernel's own error text.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "test-support.h"

// The programs on a machine without the interface (or without CAN at all).

using kelvora::test::ReadFile;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome RunProgram(const std::string& command) {
    kelvora::test::TempDir dir;
    // The shell sends standard output and standard error to separate files in a temporary
    // directory so each can be read back on its own; a status that is not a normal exit becomes
    // -1.
    const int raw = std::system((command + " >" + dir.path() + "/out 2>" + dir.path() + "/err").c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir.path() + "/out"), ReadFile(dir.path() + "/err")};
}

// What the kernel says to a CAN socket: empty when it has CAN.
std::string CanRefusal() {
    // The socket is made only to learn whether the kernel offers CAN; on success it is closed
    // right away, and the empty result means there is no refusal text to look for.
    const int fd = socket(AF_CAN, SOCK_RAW, 1);
    if (fd >= 0) {
        close(fd);
        return "";
    }
    return std::strerror(errno);
}

}  // namespace

TEST(AscdumpProgram, FailsWithAMessageWhenItCannotReadTheInterface) {
    const std::string refusal = CanRefusal();
    for (const std::string program : {ASCDUMP_PATH, CAN_TRACE_PATH}) {
        SCOPED_TRACE(program);
        const Outcome outcome = RunProgram(program + " kelvora-no-can0");
        EXPECT_NE(outcome.status, 0);
        EXPECT_EQ(outcome.out, "") << "no ASC text without a socket";
        EXPECT_NE(outcome.err, "");
        // With CAN available, the failure comes from the missing interface, so only a non-empty
        // message is required.
        if (!refusal.empty()) {
            EXPECT_NE(outcome.err.find(refusal), std::string::npos) << outcome.err;
        }
    }
}

TEST(AscdumpProgram, WantsExactlyOneInterface) {
    for (const char* arguments : {"", " can0 can1"}) {
        SCOPED_TRACE(arguments);
        const Outcome outcome = RunProgram(std::string(ASCDUMP_PATH) + arguments);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.err.find("usage: ascdump <can-interface>"), std::string::npos) << outcome.err;
    }
}
