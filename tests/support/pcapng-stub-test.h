#pragma once

#include <gtest/gtest.h>

#include <string>

#include "log-capture.h"
#include "owned-devices.h"
#include "test-support.h"
#include "trace-interface.h"

namespace kelvora::test {

// A pcapng section header and one interface description, as printf text for
// stub capture tools (a rotation waits for them in the next file).
extern const char kPcapngHeaderPrintf[];

// Fixture of a pcapng start against stub programs: each stub records its
// arguments and its process id; dumpcap creates its file, holding a pcapng
// header and unreadable for others, unless told not to create it. Logged
// lines are collected; the devices made in `devices` are stopped and freed
// before the stubs go.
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
    // "change_logfile" on a started pcapng capture: a new dumpcap records into
    // a new file, the previous one is ended and reaped, and the running
    // `feeder` (empty: none) is left alone.
    void ExpectRotation(TraceInterface& device, const std::string& feeder);

private:
    std::string Recording(const std::string& name) const;
    static std::string Ending(int exit_code);
};

}  // namespace kelvora::test
