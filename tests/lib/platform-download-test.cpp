#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "destinations.h"
#include "platform.h"
#include "test-support.h"
#include "trace-ethernet-interface.h"

namespace fs = std::filesystem;
using kelvora::test::ParseReply;
using kelvora::test::ReadFile;
using kelvora::test::WriteFile;
using nlohmann::json;

namespace {

// A device that names and writes a log file as a capture would.
class LogDevice : public TraceEthernetInterface {
public:
    using TraceEthernetInterface::TraceEthernetInterface;
    std::string StartPcapng() override { return OkReply(); }
    std::string MakeLog(const std::string& content) {
        RegenerateLogFilename();
        WriteFile(TRACE_DESTINATION + GetLogFilename(), content);
        return TRACE_DESTINATION + GetLogFilename();
    }
};

// Standard output of a shell command.
std::string Output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    if (!pipe) return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, n);
    return output;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::vector<std::string> TraceEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION))
        if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
}

class PlatformDownloadTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    LogDevice first{"eth0"};
    LogDevice second{"eth1"};
    LogDevice silent{"eth2"};  // never had a log file
    std::map<std::string, TraceInterface*> traces{{"eth0", &first}, {"eth1", &second}, {"eth2", &silent}};
    Platform platform{traces};

    // Path of the archive that a reply announces; checks the announced form.
    static std::string ArchivePath(const json& reply, const std::string& kind) {
        const std::string announced = reply.value("filename", "");
        EXPECT_TRUE(std::regex_match(announced, std::regex(R"(/trace/\d{4}_\d{4}_\d{6}\.)" + kind))) << reply.dump();
        return TRACE_DESTINATION + announced.substr(std::string("/trace/").size());
    }
};

}  // namespace

TEST_F(PlatformDownloadTest, ZipHoldsTheCurrentLogOfEveryDevice) {
    const std::string text = first.MakeLog("first log\n");
    const std::string binary = second.MakeLog(std::string("\x00\x01\xff\n", 4));
    const json reply = ParseReply(platform.PrepareDownload(""));
    EXPECT_EQ(reply["return"], "0");
    EXPECT_EQ(reply["status"], "OK");
    const std::string archive = ArchivePath(reply, "zip");

    EXPECT_EQ(Lines(Output("unzip -Z1 " + archive)), (std::vector<std::string>{text.substr(1), binary.substr(1)}));
    EXPECT_EQ(Output("unzip -p " + archive + " " + text.substr(1)), "first log\n");
    EXPECT_EQ(Output("unzip -p " + archive + " " + binary.substr(1)), std::string("\x00\x01\xff\n", 4));
}

TEST_F(PlatformDownloadTest, TarIsCompressedByPigzAndHoldsTheLogs) {
    const std::string text = first.MakeLog("first log\n");
    const std::string other = second.MakeLog("second log\n");
    const json reply = ParseReply(platform.PrepareDownload("tar.gz"));
    EXPECT_EQ(reply["return"], "0");
    EXPECT_EQ(reply["status"], "OK");
    const std::string archive = ArchivePath(reply, R"(tar\.gz)");

    EXPECT_EQ(ReadFile(archive).substr(0, 2), "\x1f\x8b") << "gzip data";
    EXPECT_EQ(Lines(Output("tar -tzf " + archive)), (std::vector<std::string>{text.substr(1), other.substr(1)}));
    EXPECT_EQ(Output("tar -xzOf " + archive + " " + other.substr(1)), "second log\n");
}

TEST_F(PlatformDownloadTest, ArchiversGetTheArchiveAndOnePathPerLogFile) {
    kelvora::test::StubPath stubs;
    stubs.AddRecorder("zip", 0);
    stubs.AddRecorder("tar", 3);
    const std::string log = first.MakeLog("x");

    const json zipped = ParseReply(platform.PrepareDownload("zip"));
    EXPECT_EQ(zipped["return"], "0");
    EXPECT_EQ(stubs.Args("zip"), ArchivePath(zipped, "zip") + "\n" + log + "\n");

    const json tarred = ParseReply(platform.PrepareDownload("tar.gz"));
    EXPECT_EQ(tarred["return"], "3");
    EXPECT_EQ(tarred["status"], "tar - No such process") << "exit code and its system text";
    EXPECT_EQ(stubs.Args("tar"), "-cv\n-I\n'pigz'\n-f\n" + ArchivePath(tarred, R"(tar\.gz)") + "\n" + log + "\n");
}

TEST_F(PlatformDownloadTest, OtherKindWordsAreRefusedAndLeaveNoProbe) {
    kelvora::test::StubPath stubs;
    stubs.AddRecorder("zip");
    stubs.AddRecorder("tar");
    first.MakeLog("x");
    const std::string words[] = {"ZIP", "rar", "TAR.GZ", "tar", "gz", ".zip"};
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ParseReply(platform.PrepareDownload(word)),
                  (json{{"return", "-1"}, {"status", "ERROR - Wrong extension!"}}));
        EXPECT_EQ(TraceEntries(), std::vector<std::string>{fs::path(first.GetLogFilename()).filename().string()});
    }
    EXPECT_FALSE(fs::exists(stubs.dir() + "/zip.args"));
    EXPECT_FALSE(fs::exists(stubs.dir() + "/tar.args"));
}

TEST_F(PlatformDownloadTest, MissingArchiverGivesItsErrorBesideTheFilename) {
    kelvora::test::StubPath stubs;  // restores PATH afterwards
    setenv("PATH", stubs.dir().c_str(), 1);
    const std::pair<std::string, std::string> cases[] = {{"", "zip"}, {"tar.gz", "tar"}};
    for (const auto& [word, program] : cases) {
        SCOPED_TRACE(program);
        const json reply = ParseReply(platform.PrepareDownload(word));
        EXPECT_EQ(reply["return"], "2");
        EXPECT_EQ(reply["status"], program + " - No such file or directory");
        ArchivePath(reply, word.empty() ? "zip" : R"(tar\.gz)");
    }
}

TEST_F(PlatformDownloadTest, ArchiverEndedByASignalIsNoFinishedArchive) {
    first.MakeLog("first");
    kelvora::test::StubPath stubs;
    const char* const signals[] = {"TERM", "KILL", "SEGV"};
    for (const auto& [word, program] : {std::pair<std::string, std::string>{"", "zip"}, {"tar.gz", "tar"}}) {
        for (const std::string signal : signals) {
            SCOPED_TRACE(program + " SIG" + signal);
            stubs.Add(program, "kill -" + signal + " $$");
            const json reply = ParseReply(platform.PrepareDownload(word));
            EXPECT_EQ(reply["return"], std::to_string(EINTR)) << reply.dump();
            EXPECT_EQ(reply["status"], program + " - " + std::strerror(EINTR));
        }
    }
}

TEST_F(PlatformDownloadTest, UnwritableTraceRootGivesMinusThreeWhateverTheKind) {
    TRACE_DESTINATION = root.base() + "/missing/trace/";
    const std::pair<std::string, std::string> cases[] = {
        {"", "zip"}, {"zip", "zip"}, {"tar.gz", R"(tar\.gz)"}, {"rar", "rar"}};
    for (const auto& [word, kind] : cases) {
        SCOPED_TRACE(word);
        const json reply = ParseReply(platform.PrepareDownload(word));
        EXPECT_EQ(reply.size(), 2u) << reply.dump();
        EXPECT_EQ(reply["return"], "-3");
        const std::string status = reply.value("status", "");
        ASSERT_EQ(status.rfind(TRACE_DESTINATION, 0), 0u) << status;
        EXPECT_TRUE(std::regex_match(status.substr(TRACE_DESTINATION.size()),
                                     std::regex(R"(\d{4}_\d{4}_\d{6}\.)" + kind + " is not writeable")))
            << status;
    }
    EXPECT_FALSE(fs::exists(root.base() + "/missing"));
}

TEST_F(PlatformDownloadTest, LongVerboseListingDoesNotStallTheArchiver) {
    // About 270 bytes of "tar -cv" output per member, far beyond a pipe's
    // 64 KiB: unread, the archiver would wait for the 1200-second limit.
    constexpr int kDevices = 1000;
    std::vector<std::unique_ptr<LogDevice>> devices;
    std::map<std::string, TraceInterface*> many;
    for (int i = 0; i < kDevices; ++i) {
        const std::string key = "eth" + std::to_string(10000 + i);
        devices.push_back(std::make_unique<LogDevice>(key));
        devices.back()->SetName(key + std::string(190, 'x'));
        devices.back()->MakeLog("log " + key);
        many[key] = devices.back().get();
    }
    Platform crowded(many);

    const auto start = std::chrono::steady_clock::now();
    const json reply = ParseReply(crowded.PrepareDownload("tar.gz"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(reply["return"], "0");
    EXPECT_EQ(Lines(Output("tar -tzf " + ArchivePath(reply, R"(tar\.gz)"))).size(), static_cast<size_t>(kDevices));
}
