#include "project-info.h"

#include "data-interface.h"
#include "filesystem.h"

namespace {

constexpr char kVersion[] = "0.1.71";

// Runs a power command; a failure carries its exit code and the C library's
// text for that number.
std::string RunPowerCommand(const char* program) {
    const char* const argv[] = {program, nullptr};
    const int code = Filesystem::GetCMDReturnCode(program, argv);
    return code == 0 ? OkReply() : FailureReply(code, program);
}

}  // namespace

std::string ProjectInfo::GetInfo() {
    auto document = DataInterface::GetInstance();
    document->Set("version", kVersion);
    return document->Dump();
}

std::string ProjectInfo::Reboot() { return RunPowerCommand("reboot"); }

std::string ProjectInfo::Shutdown() { return RunPowerCommand("poweroff"); }
