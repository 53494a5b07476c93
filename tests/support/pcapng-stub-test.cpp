/*
 * Builds the shell stubs that PcapngStubTest puts on PATH and checks a pcapng log rotation against
 * them. Each stub writes its arguments, one per line, and its process id into files named after it
 * in the stub directory. Args and Pid therefore read back what the latest run of that program saw.
 * Ending makes a stub either exit with a given code or exec a long sleep that keeps the recorded
 * pid alive until the test stops it.
 */
#include "pcapng-stub-test.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "destinations.h"

namespace kelvora::test {
// Little-endian, version 1.0, section length unknown; link type Ethernet.
const char kPcapngHeaderPrintf[] =
    "\\012\\015\\015\\012\\034\\000\\000\\000\\115\\074\\053\\032\\001\\000\\000\\000\\377\\377\\377\\377"
    "\\377\\377\\377\\377\\034\\000\\000\\000\\001\\000\\000\\000\\024\\000\\000\\000\\001\\000\\000\\000"
    "\\000\\000\\004\\000\\024\\000\\000\\000";

void PcapngStubTest::AddDumpcap(bool creates_file, int exit_code) {
    // The stub takes its last argument as the capture file and creates it with mode 600. The
    // readable-for-others check in ExpectRotation can therefore pass only if the code under test
    // changes that mode.
    stubs.Add("dumpcap", Recording("dumpcap") +
                             (creates_file ? "for a; do last=$a; done\nprintf '" + std::string(kPcapngHeaderPrintf) +
                                                 "' > \"$last\"\nchmod 600 \"$last\"\n"
                                           : "") +
                             Ending(exit_code));
}

void PcapngStubTest::AddRecordingStub(const std::string& name, int exit_code) {
    stubs.Add(name, Recording(name) + Ending(exit_code));
}

int PcapngStubTest::Pid(const std::string& name) const {
    // A missing or empty pid file gives atoi an empty string, which yields 0, and Running treats 0
    // as not running.
    return std::atoi(ReadFile(stubs.dir() + "/" + name + ".pid").c_str());
}

void PcapngStubTest::ExpectRotation(TraceInterface& device, const std::string& feeder) {
    const std::string first = device.GetLogFilename();
    const int old_dumpcap = Pid("dumpcap");
    const int feeder_pid = feeder.empty() ? 0 : Pid(feeder);
    // A new name needs a new second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    const auto reply = ParseReply(device.Handler({{"device_command", "change_logfile"}}));
    const std::string second = device.GetLogFilename();
    EXPECT_NE(second, first);
    EXPECT_EQ(reply, (nlohmann::json{{"return", "0"}, {"status", "OK"}, {"log_filename", second}}));
    EXPECT_TRUE(device.IsTracing());
    const std::string args = Args("dumpcap");
    EXPECT_NE(args.find("\n-w\n" + TRACE_DESTINATION + second + "\n"), std::string::npos) << args;
    EXPECT_NE(Pid("dumpcap"), old_dumpcap);
    EXPECT_TRUE(Running(Pid("dumpcap")));
    EXPECT_FALSE(Running(old_dumpcap)) << "the previous capture is ended and reaped";
    if (feeder_pid != 0) {
        EXPECT_EQ(Pid(feeder), feeder_pid) << "the feeder serves the next capture too";
        EXPECT_TRUE(Running(feeder_pid));
    }
    struct stat info {};
    ASSERT_EQ(0, stat((TRACE_DESTINATION + second).c_str(), &info));
    EXPECT_TRUE(info.st_mode & S_IROTH) << "the next file is readable for others";

    const int last = Pid("dumpcap");
    EXPECT_EQ(ParseReply(device.Stop())["log_filename"], second);
    EXPECT_FALSE(Running(last));
    if (feeder_pid != 0) {
        EXPECT_FALSE(Running(feeder_pid));
    }
}

// Signal 0 only tests whether the process exists. A reaped child fails the test, but a zombie that
// has not been waited for still passes it.
bool PcapngStubTest::Running(int pid) { return pid > 0 && kill(pid, 0) == 0; }

std::string PcapngStubTest::Recording(const std::string& name) const {
    const std::string base = stubs.dir() + "/" + name;
    // The argument list is overwritten with >, so each run keeps only its own arguments. $$ is the
    // shell's pid, and the exec in Ending hands that same pid to sleep.
    return "for a; do printf '%s\\n' \"$a\"; done > '" + base + ".args'\necho $$ > '" + base + ".pid'\n";
}

std::string PcapngStubTest::Ending(int exit_code) {
    return exit_code < 0 ? "exec sleep 30" : "exit " + std::to_string(exit_code);
}

}  // namespace kelvora::test
