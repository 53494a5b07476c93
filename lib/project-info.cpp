#include "project-info.h"

#include <cstring>

#include "data-interface.h"
#include "filesystem.h"

namespace {

constexpr char kVersion[] = "0.1.71";

// Runs a power command; a failure carries its exit code and the C library's
// text for that number.
std::string RunPowerCommand(const char* program) {
    const char* const argv[] = {program, nullptr};
    const int code = Filesystem::GetCMDReturnCode(program, argv);
    if (code == 0) return OkReply();
    // strerror's buffer is shared between threads; the GNU strerror_r is not.
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Reply(std::to_string(code), std::string(program) + " - " + text);
}

}  // namespace

std::string ProjectInfo::GetInfo() {
    auto document = DataInterface::GetInstance();
    document->Set("version", kVersion);
    return document->Dump();
}

std::string ProjectInfo::Reboot() { return RunPowerCommand("reboot"); }

std::string ProjectInfo::Shutdown() { return RunPowerCommand("poweroff"); }
