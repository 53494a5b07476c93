#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board-simulator.h"
#include "child-reaper.h"
#include "daemon-process.h"
#include "fake-machine.h"
#include "test-support.h"

namespace kelvora::test {

// The whole appliance inside the test's private namespace: the faked
// machine, stub programs for what it cannot run, a trigger board and the
// real daemon program, driven over HTTP on port 8080.
class Appliance {
public:
    explicit Appliance(const FakeMachine::Options& options = {});
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Starts a daemon (again), through `starter` when one is given (see
    // DaemonProcess), and waits until it serves.
    ::testing::AssertionResult Start(const std::vector<std::string>& starter = {});
    DaemonProcess& daemon() { return *process; }

    HttpResponse Request(const std::string& path, const std::string& method = "GET");
    // The reply document of a GET.
    nlohmann::json Get(const std::string& path);

    // The log that the status of `device` (a route such as "/can/can0")
    // names, once it names one (and, with `made`, once that file exists);
    // empty when that takes more than 5 s.
    std::string LogName(const std::string& device, bool made = false);
    // The one daemon log file of the first start, once it holds `text`.
    std::string DaemonLog(const std::string& text);
    // Full paths of the files below the trace directory whose names begin
    // with `prefix`, sorted.
    static std::vector<std::string> TraceFiles(const std::string& prefix);

    ChildReaper reaper;
    FakeMachine machine;
    StubPath stubs;
    BoardSimulator board;

private:
    std::unique_ptr<DaemonProcess> process;
    int starts = 0;
};

// The daemon's trace directory, as the tests inside the namespace see it.
inline const std::string kTrace = "/var/kelvora/trace/";

// A reply document of the daemon.
inline nlohmann::json ReplyOf(const std::string& code, const std::string& status) {
    return {{"return", code}, {"status", status}};
}

// The first line of a test that needs the appliance: re-runs it in a
// private namespace and judges by that run.
#define KELVORA_IN_NAMESPACE()                                                       \
    do {                                                                             \
        if (!::kelvora::test::InPrivateNamespace()) {                                \
            ASSERT_EQ(::kelvora::test::RerunInNamespace(), 0) << "run in namespace"; \
            return;                                                                  \
        }                                                                            \
    } while (0)

}  // namespace kelvora::test
