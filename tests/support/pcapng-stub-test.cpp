#include "pcapng-stub-test.h"

#include <signal.h>

#include <cstdlib>

namespace kelvora::test {

void PcapngStubTest::AddDumpcap(bool creates_file, int exit_code) {
    stubs.Add("dumpcap", Recording("dumpcap") +
                             (creates_file ? "for a; do last=$a; done\n: > \"$last\"\nchmod 600 \"$last\"\n" : "") +
                             Ending(exit_code));
}

void PcapngStubTest::AddRecordingStub(const std::string& name, int exit_code) {
    stubs.Add(name, Recording(name) + Ending(exit_code));
}

int PcapngStubTest::Pid(const std::string& name) const {
    return std::atoi(ReadFile(stubs.dir() + "/" + name + ".pid").c_str());
}

bool PcapngStubTest::Running(int pid) { return pid > 0 && kill(pid, 0) == 0; }

std::string PcapngStubTest::Recording(const std::string& name) const {
    const std::string base = stubs.dir() + "/" + name;
    return "for a; do printf '%s\\n' \"$a\"; done > '" + base + ".args'\necho $$ > '" + base + ".pid'\n";
}

std::string PcapngStubTest::Ending(int exit_code) {
    return exit_code < 0 ? "exec sleep 30" : "exit " + std::to_string(exit_code);
}

}  // namespace kelvora::test
