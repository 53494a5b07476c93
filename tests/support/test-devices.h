/*
 * Test devices that implement each trace kind's start methods by running commands the test places
 * in public fields, and that record every call they receive. ScriptDevice holds the two shared
 * start paths, text and pcapng, and exposes protected TraceInterface helpers to tests. SpeedDevice
 * adds a stored speed for CAN and serial. Each concrete class routes its kind's start methods to
 * one of the two paths.
 */
#pragma once

// Small trace devices of each kind whose starts run real programs given by
// the test, and which record what the kind asked of them.

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "data-interface.h"
#include "trace-can-interface.h"
#include "trace-ethernet-interface.h"
#include "trace-http-interface.h"
#include "trace-serial-interface.h"

namespace kelvora::test {

// What a test device was asked to do, in order ("StartAsc", "SetSpeed:500").
class CallLog {
public:
    // Locked so that calls recorded on one thread can be read from another.
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> Get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    // mutable so the const Get can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

// Shared start logic: a text start runs `command` with its output copied by
// the log writer; a pcapng start names the file and runs `command` unread.
template <class Kind>
class ScriptDevice : public Kind {
public:
    explicit ScriptDevice(const std::string& name) : Kind(name) {}

    using TraceInterface::ExecBackgroundCMD;
    using TraceInterface::ExecCMD;
    using TraceInterface::NewToolLogPath;
    using TraceInterface::RegenerateLogFilename;
    using TraceInterface::StartLogWriter;
    using TraceInterface::WriteBinaryOutput;

    // The default commands run until stopped, so a started device stays tracing. Tests replace
    // them before starting it.
    std::vector<std::string> text_command{"sleep", "30"};
    std::vector<std::string> pcapng_command{"sleep", "30"};
    std::vector<std::string> background_command;  // pcapng feeder, when set
    CallLog calls;

    int CapturePid() const { return TraceInterface::capture_pid; }
    int BackgroundPid() const { return TraceInterface::background_pid; }

protected:
    // A negative result from ExecCMD is taken as a negated error number. It is returned as the
    // reply code, with the program name as the message. On success, the output descriptor is
    // handed to the log writer to copy.
    std::string RunText(const char* what) {
        calls.Add(what);
        if (this->IsTracing()) return Reply("1", "Device is already started !");
        const int fd = Exec(text_command, false);
        if (fd < 0) return Reply(std::to_string(-fd), text_command[0]);
        this->StartLogWriter(fd);
        return OkReply();
    }

    std::string RunPcapng() {
        calls.Add("StartPcapng");
        if (this->IsTracing()) return Reply("1", "Device is already started !");
        // The file name is regenerated before the capture starts, so each start records into a
        // freshly named file.
        this->RegenerateLogFilename();
        const auto argv = Pointers(pcapng_command);
        if (const int e = this->StartFileCapture(argv.data()); e < 0)
            return Reply(std::to_string(-e), pcapng_command[0]);
        // The optional feeder is started in the background, only after the capture itself has
        // started.
        if (!background_command.empty()) {
            const int r = Exec(background_command, true);
            if (r < 0) return Reply(std::to_string(-r), background_command[0]);
        }
        return OkReply();
    }

private:
    // exec-style argument lists need a trailing null. The pointers borrow the strings in
    // `command`, so `command` must outlive the returned vector.
    static std::vector<const char*> Pointers(const std::vector<std::string>& command) {
        std::vector<const char*> argv;
        for (const auto& word : command) argv.push_back(word.c_str());
        argv.push_back(nullptr);
        return argv;
    }
    int Exec(const std::vector<std::string>& command, bool background) {
        const auto argv = Pointers(command);
        return background ? this->ExecBackgroundCMD(argv[0], argv.data()) : this->ExecCMD(argv[0], argv.data());
    }
};

// Speed of a CAN or serial test device; "bad" is refused.
template <class Kind>
class SpeedDevice : public ScriptDevice<Kind> {
public:
    using ScriptDevice<Kind>::ScriptDevice;
    // Only the literal "bad" is refused, and the call is recorded either way. The speed starts as
    // "500000".
    std::string SetSpeed(const std::string& value) override {
        this->calls.Add("SetSpeed:" + value);
        if (value == "bad") return Reply("1", "bad speed");
        std::lock_guard<std::mutex> lock(speed_mutex);
        speed = value;
        return OkReply();
    }
    std::string GetSpeed() const override {
        std::lock_guard<std::mutex> lock(speed_mutex);
        return speed;
    }
    std::string StartPcapng() override { return this->RunPcapng(); }

private:
    // mutable so the const GetSpeed can lock it.
    mutable std::mutex speed_mutex;
    std::string speed = "500000";
};

class TestCAN : public SpeedDevice<TraceCANInterface> {
public:
    using SpeedDevice::SpeedDevice;
    std::string StartAsc() override { return RunText("StartAsc"); }
};

class TestSerial : public SpeedDevice<TraceSerialInterface> {
public:
    using SpeedDevice::SpeedDevice;
    std::string StartLog() override { return RunText("StartLog"); }
};

class TestHTTP : public ScriptDevice<TraceHTTPInterface> {
public:
    using ScriptDevice::ScriptDevice;
    std::string StartRaw() override { return RunText("StartRaw"); }
    std::string StartPcapng() override { return RunPcapng(); }
    std::string SetAddress(const std::string& value) override {
        calls.Add("SetAddress:" + value);
        address = value;
        return OkReply();
    }
    std::string GetAddress() const override { return address; }
    std::string SetPort(const std::string& value) override {
        calls.Add("SetPort:" + value);
        port = value;
        return OkReply();
    }
    std::string GetPort() const override { return port; }

private:
    std::string address = "127.0.0.1";
    std::string port = "80";
};

class TestEthernet : public ScriptDevice<TraceEthernetInterface> {
public:
    using ScriptDevice::ScriptDevice;
    std::string StartPcapng() override { return RunPcapng(); }
};

}  // namespace kelvora::test
