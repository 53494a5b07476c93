// Records a fast producer with the log writer and, in the same run, the
// same stream with `cat > file`; prints both throughputs and their ratio.
// Run by hand: kelvora-log-writer-bench [MiB] (default 512).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "data-json.h"
#include "destinations.h"
#include "trace-can-interface.h"

// Each call returns a new DataJSON.
std::shared_ptr<DataInterface> DataInterface::GetInstance() { return std::make_shared<DataJSON>(); }

namespace {

class BenchDevice : public TraceCANInterface {
public:
    BenchDevice(const std::string& producer) : TraceCANInterface("bench0"), command(producer) {}
    std::string StartAsc() override {
        const char* const argv[] = {"sh", "-c", command.c_str(), nullptr};
        // A negative result carries the error number, which is turned into a reply naming sh.
        const int fd = ExecCMD("sh", argv);
        if (fd < 0) return Reply(std::to_string(-fd), "sh");
        // The producer's descriptor is handed to the log writer. Its file is found later by
        // GetLogFilename under TRACE_DESTINATION.
        StartLogWriter(fd);
        return OkReply();
    }
    std::string StartPcapng() override { return Reply("1", "unused"); }
    std::string SetSpeed(const std::string&) override { return OkReply(); }
    std::string GetSpeed() const override { return ""; }

private:
    std::string command;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 512;
    // 512 MiB gives head -c 536870912 /dev/zero, a producer of zeros as fast as the pipe takes
    // them.
    const std::string producer = "head -c " + std::to_string(mib * 1048576L) + " /dev/zero";
    char pattern[] = "/tmp/kelvora-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    // The trailing slash matters, because the log path is built as this prefix plus the file name.
    TRACE_DESTINATION = dir + "/";

    BenchDevice device(producer);
    auto start = std::chrono::steady_clock::now();
    device.Start();
    // A start waits 100 ms to see whether the tool fails at once; meanwhile
    // the producer fills only the pipe.
    const auto started = std::chrono::steady_clock::now();
    while (device.IsTracing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double whole = Seconds(std::chrono::steady_clock::now() - start);
    // The writer's time starts after Start returns, leaving out its wait; whole includes it.
    const double writer = Seconds(std::chrono::steady_clock::now() - started);
    const auto written = std::filesystem::file_size(TRACE_DESTINATION + device.GetLogFilename());

    start = std::chrono::steady_clock::now();
    const std::string plain = producer + " | cat > " + dir + "/cat.out";
    if (std::system(plain.c_str()) != 0) return 1;
    const double cat = Seconds(std::chrono::steady_clock::now() - start);

    const double mb = static_cast<double>(mib);
    std::printf("log writer: %ld MiB in %.3f s after the start = %.0f MiB/s (%.3f s with the start; %ju bytes)\n",
                mib, writer, mb / writer, whole, static_cast<uintmax_t>(written));
    std::printf("cat > file: %ld MiB in %.3f s = %.0f MiB/s\n", mib, cat, mb / cat);
    // A value above 1 means the writer was faster than cat.
    std::printf("ratio writer/cat: %.2f\n", cat / writer);
    std::filesystem::remove_all(dir);
    // The run succeeds only if the log holds every produced byte, so a fast writer that loses data
    // still fails.
    return written == static_cast<uintmax_t>(mib * 1048576L) ? 0 : 1;
}
