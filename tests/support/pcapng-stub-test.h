#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log-capture.h"
#include "owned-devices.h"
#include "test-support.h"

namespace kelvora::test {

// Fixture of a pcapng start against stub programs: each stub records its
// arguments and its process id; dumpcap creates its file unreadable for
// others unless told not to create it. Logged lines are collected; the
// devices made in `devices` are stopped and freed before the stubs go.
class PcapngStubTest : public ::testing::Test {
protected:
    TraceRoot root;
    StubPath stubs;
    LogCapture log;
    OwnedDevices<TraceInterface> devices;

    // A negative exit code: run until stopped.
    void AddDumpcap(bool creates_file, int exit_code = -1);
    void AddRecordingStub(const std::string& name, int exit_code = -1);
    std::string Args(const std::string& name) const { return stubs.Args(name); }
    int Pid(const std::string& name) const;
    static bool Running(int pid);

private:
    std::string Recording(const std::string& name) const;
    static std::string Ending(int exit_code);
};

}  // namespace kelvora::test
