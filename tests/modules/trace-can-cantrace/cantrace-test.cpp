/*
 * Runs a small set of checks against CANTrace, which is built from the same CAN plug-in code as
 * ASCDump. The checks cover discovery, which capture program an asc start runs, the reply when
 * that program is missing, and which source file the log lines name. The fixture sets up a trace
 * root and a PATH of stub scripts, and creates one can0 device owned by OwnedDevices.
 */
#include "cantrace.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "destinations.h"
#include "owned-devices.h"
#include "test-support.h"

// The second build of the CAN plug-in differs in class and capture program only.

using namespace std::chrono_literals;
using kelvora::test::ParseReply;
using Json = nlohmann::json;

namespace {

class CANTraceCapture : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    kelvora::test::StubPath stubs;
    kelvora::test::OwnedDevices<TraceInterface> devices;
    CANTrace* can = &devices.Make<CANTrace>("can0");
};

}  // namespace

// The map here is a plain std::map, so the test frees the single discovered device itself through
// a unique_ptr.
TEST(CANTraceDiscovery, AddsCANTraceDevices) {
    kelvora::test::TempDir sysfs;
    std::filesystem::create_directories(sysfs.path() + "/class/net/can3");
    kelvora::test::WriteFile(sysfs.path() + "/class/net/can3/type", "280\n");
    std::map<std::string, TraceInterface*> devices;
    CANTrace::FillDevicesFrom(devices, sysfs.path() + "/");

    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<TraceInterface> device(devices["can3"]);
    ASSERT_NE(dynamic_cast<CANTrace*>(device.get()), nullptr);
    EXPECT_EQ(device->GetDeviceName(), "can04");
}

// An ascdump recorder is on PATH as well, so the empty args check at the end shows that CANTrace
// never runs it. The can-trace stub prints one line and then sleeps, keeping the capture alive
// while the log is read.
TEST_F(CANTraceCapture, AscCaptureRunsCanTrace) {
    stubs.AddRecorder("ascdump");
    stubs.Add("can-trace",
              "printf '%s\\n' \"$@\" > '" + stubs.dir() + "/can-trace.args'\nprintf 'frame\\n'\nexec sleep 30");
    EXPECT_EQ(ParseReply(can->Start()), (Json{{"return", "0"}, {"status", "OK"}}));
    ASSERT_TRUE(kelvora::test::WaitUntil(
        [&] {
            // The file name is empty until the capture has opened its log, so the file is read
            // only after that.
            return !can->GetLogFilename().empty() &&
                   kelvora::test::ReadFile(TRACE_DESTINATION + can->GetLogFilename()) == "frame\n";
        },
        5s));
    EXPECT_EQ(stubs.Args("can-trace"), "can0\n");
    EXPECT_EQ(stubs.Args("ascdump"), "");
}

// With PATH reduced to the stub directory and no can-trace stub added, the program cannot be
// found.
TEST_F(CANTraceCapture, MissingCanTraceNamesItInTheReply) {
    setenv("PATH", stubs.dir().c_str(), 1);  // StubPath puts the old PATH back
    EXPECT_EQ(ParseReply(can->StartAsc()),
              (Json{{"return", "2"}, {"status", "can-trace - No such file or directory"}}));
    EXPECT_FALSE(can->IsTracing());
}

// The ip recorder exits with 1, so SetSpeed logs its error line. The pattern puts the source file
// (%g) and the function (%!) before the message.
TEST_F(CANTraceCapture, LogLinesNameTheCanTraceSource) {
    stubs.AddRecorder("ip", 1);
    std::ostringstream text;
    const auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    logger->set_pattern("%g %! %v");
    spdlog::set_default_logger(logger);
    can->SetSpeed("1000000");
    // The previous logger goes back before the checks, so later output is not sent to the local
    // stream.
    spdlog::set_default_logger(previous);
    EXPECT_NE(text.str().find("modules/trace-can-cantrace/trace-can-cantrace.cpp "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" SetSpeed [{}]\tcalling ... done with error"), std::string::npos) << text.str();
}
