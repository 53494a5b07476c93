/*
 * Tests Platform::PrepareDownload, which packs every device's current log into a zip (empty or
 * "zip" detail) or a tar.gz (tar compressing through pigz) under the trace destination. It replies
 * with JSON return, status and, in most cases, the archive's "/trace/" name. An archiver's exit
 * code becomes the return, with its strerror text in the status, and a signal death becomes EINTR.
 * The archive is first written as a hidden ".part" file in a "..staging" folder and takes its
 * final name only on success. PlatformDownloadTest uses stub archivers from StubPath to check
 * arguments, code mapping and naming. ArchiveVolumeTest runs the real tools on a small volume to
 * check free space, cleanup after a kill, and EndDownloads.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "destinations.h"
#include "platform.h"
#include "test-support.h"
#include "trace-ethernet-interface.h"
#include "trace-volume.h"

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
    // Reports success without running any tool, so these devices only ever hold the logs MakeLog
    // writes.
    std::string StartPcapng() override { return OkReply(); }
    // Regenerates the file name first, so each call gives a new log path. The absolute path is
    // returned, and archive members show it without the leading "/", hence the tests' substr(1).
    std::string MakeLog(const std::string& content) {
        RegenerateLogFilename();
        WriteFile(TRACE_DESTINATION + GetLogFilename(), content);
        return TRACE_DESTINATION + GetLogFilename();
    }
};

// Standard output of a shell command.
std::string Output(const std::string& command) {
    // pclose is the deleter, so the pipe is closed and the child waited for on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    // If popen fails, the output is empty.
    if (!pipe) return output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, n);
    return output;
}

// Splits on '\n' and keeps only terminated lines: "a\nb" gives {"a"}, and "" gives an empty
// vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Bare file names, not paths, of every non-directory below the trace destination, in iteration
// order and unsorted.
std::vector<std::string> TraceEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION))
        if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
}

// Two devices that write logs and one that never does; its absence from every archive listing
// shows that a device without a log adds no member.
class PlatformDownloadTest : public ::testing::Test {
protected:
    kelvora::test::TraceRoot root;
    LogDevice first{"eth0"};
    LogDevice second{"eth1"};
    LogDevice silent{"eth2"};  // never had a log file
    std::map<std::string, TraceInterface*> traces{{"eth0", &first}, {"eth1", &second}, {"eth2", &silent}};
    // Declared after traces, so the map is built before Platform receives it.
    Platform platform{traces};

    // Path of the archive that a reply announces; checks the announced form.
    static std::string ArchivePath(const json& reply, const std::string& kind) {
        // The name must be "/trace/" followed by digit groups of 4, 4 and 6 joined by '_', a dot
        // and kind. kind is a regex fragment, so tar.gz callers pass "tar\.gz". The "/trace/"
        // prefix is then mapped onto TRACE_DESTINATION.
        const std::string announced = reply.value("filename", "");
        EXPECT_TRUE(std::regex_match(announced, std::regex(R"(/trace/\d{4}_\d{4}_\d{6}\.)" + kind))) << reply.dump();
        return TRACE_DESTINATION + announced.substr(std::string("/trace/").size());
    }
};

}  // namespace

TEST_F(PlatformDownloadTest, ZipHoldsTheCurrentLogOfEveryDevice) {
    const std::string text = first.MakeLog("first log\n");
    // Built with an explicit length of 4, so the NUL byte is part of the log.
    const std::string binary = second.MakeLog(std::string("\x00\x01\xff\n", 4));
    const json reply = ParseReply(platform.PrepareDownload(""));
    EXPECT_EQ(reply["return"], "0");
    EXPECT_EQ(reply["status"], "OK");
    const std::string archive = ArchivePath(reply, "zip");

    // Members follow the map order, eth0 then eth1, and eth2 is absent.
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
    // zip writes its archive and succeeds; tar fails.
    stubs.Add("zip", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + stubs.dir() + "/zip.args'\n: > \"$1\"");
    // Judging by the reply that follows, this recorder makes tar exit with 3.
    stubs.AddRecorder("tar", 3);
    const std::string log = first.MakeLog("x");
    // The archive is written under the name of an unfinished one.
    const auto Unfinished = [](const std::string& archive) {
        return TRACE_DESTINATION + "..staging/." + fs::path(archive).filename().string() + ".part";
    };

    const json zipped = ParseReply(platform.PrepareDownload("zip"));
    EXPECT_EQ(zipped["return"], "0");
    // zip is given the unfinished archive path first, then the one log.
    EXPECT_EQ(stubs.Args("zip"), Unfinished(ArchivePath(zipped, "zip")) + "\n" + log + "\n");

    const json tarred = ParseReply(platform.PrepareDownload("tar.gz"));
    EXPECT_EQ(tarred["return"], "3");
    // The exit code 3 is read as an errno: "No such process" is strerror(3).
    EXPECT_EQ(tarred["status"], "tar - No such process") << "exit code and its system text";
    // The arguments are -cv, -I with 'pigz' (quotes included in the word), -f with the unfinished
    // archive, then the log; so the archive is tar's fifth argument.
    EXPECT_EQ(stubs.Args("tar"),
              "-cv\n-I\n'pigz'\n-f\n" + Unfinished(ArchivePath(tarred, R"(tar\.gz)")) + "\n" + log + "\n");
}

// While the archiver runs, nothing in the trace folder has the name of a
// finished download: a crash meanwhile leaves no cut archive under it. The
// archive takes its name once the archiver has succeeded. tar's status 1
// ("some files differ": a log grew while it was read) is a whole archive;
// zip has no such status.
TEST_F(PlatformDownloadTest, ArchiveTakesItsNameOnlyOnceTheArchiverSucceeded) {
    const std::string log = first.MakeLog("x");
    const struct {
        const char* word;
        const char* program;
        const char* archive;  // the archiver's word that names the archive; empty: none is written
        int code;
        const char* answer;  // "return" of the reply
    } rows[] = {{"", "zip", "$1", 0, "0"},    {"tar.gz", "tar", "$5", 0, "0"}, {"tar.gz", "tar", "$5", 1, "0"},
                {"", "zip", "$1", 12, "12"},  {"", "zip", "$1", 1, "1"},       {"tar.gz", "tar", "$5", 2, "2"},
                {"tar.gz", "tar", "", 1, "2"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.program) + " ends with " + std::to_string(row.code) +
                     (*row.archive ? "" : ", no archive written"));
        kelvora::test::StubPath stubs;
        const std::string seen = stubs.dir() + "/seen";
        const std::string write = *row.archive ? "echo data > \"" + std::string(row.archive) + "\"\n" : "";
        // While it runs, the stub lists the trace destination and the staging folder into seen.
        stubs.Add(row.program, write + "ls -A '" + TRACE_DESTINATION + "' '" + TRACE_DESTINATION + "..staging' > '" +
                                   seen + "'\nexit " + std::to_string(row.code));
        const json reply = ParseReply(platform.PrepareDownload(row.word));
        EXPECT_EQ(reply["return"], row.answer) << reply.dump();
        const bool whole = std::string(row.answer) == "0";
        EXPECT_EQ(reply["status"],
                  whole ? "OK" : std::string(row.program) + " - " + std::strerror(std::stoi(row.answer)));
        const std::string archive = ArchivePath(reply, row.word[0] == '\0' ? "zip" : R"(tar\.gz)");
        const std::string name = fs::path(archive).filename().string();

        const auto running = Lines(ReadFile(seen));
        if (*row.archive) {
            // When an archive was written, the unfinished ".name.part" was present while the
            // archiver ran.
            EXPECT_NE(std::find(running.begin(), running.end(), "." + name + ".part"), running.end()) << ReadFile(seen);
        }
        EXPECT_EQ(std::find(running.begin(), running.end(), name), running.end())
            << "no finished archive while the archiver runs";
        // The finished name exists only on success, and the part file is gone in every case.
        EXPECT_EQ(fs::exists(archive), whole);
        if (whole) {
            EXPECT_EQ(ReadFile(archive), "data\n");
        }
        EXPECT_FALSE(fs::exists(TRACE_DESTINATION + "..staging/." + name + ".part"));
        // Removed so that the next row starts with only the log.
        fs::remove(archive);
    }
    // Only the log is left as a file; directories such as the staging folder are not counted.
    EXPECT_EQ(TraceEntries(), std::vector<std::string>{fs::path(log).filename().string()});
}

// Something of a user's under the name of the staging folder: the archive
// is refused and that file is left as it is.
TEST_F(PlatformDownloadTest, StagingNameTakenByAUsersFileRefusesTheArchive) {
    first.MakeLog("x");
    WriteFile(TRACE_DESTINATION + "..staging", "a user's own");
    // For both kinds, the reply is -3 and the user's file under the staging name keeps its
    // content.
    for (const char* word : {"", "tar.gz"}) {
        SCOPED_TRACE(word);
        const json reply = ParseReply(platform.PrepareDownload(word));
        EXPECT_EQ(reply["return"], "-3") << reply;
        EXPECT_EQ(ReadFile(TRACE_DESTINATION + "..staging"), "a user's own");
    }
}

// A log that is gone by the time of the request (the guard removed it, or
// a user) is left out; the archive of the others succeeds.
TEST_F(PlatformDownloadTest, LogThatIsGoneIsLeftOut) {
    const std::string kept = first.MakeLog("first log\n");
    const std::pair<std::string, std::string> kinds[] = {{"", "unzip -Z1 "}, {"tar.gz", "tar -tzf "}};
    for (const auto& [word, lister] : kinds) {
        SCOPED_TRACE(word.empty() ? "zip" : word);
        // Each iteration makes a fresh log file for the second device and deletes it before the
        // request.
        fs::remove(second.MakeLog("gone"));
        const json reply = ParseReply(platform.PrepareDownload(word));
        EXPECT_EQ(reply["return"], "0") << reply.dump();
        EXPECT_EQ(reply["status"], "OK");
        const std::string archive = ArchivePath(reply, word.empty() ? "zip" : R"(tar\.gz)");
        // The lister's stderr is dropped so that its warnings do not enter the lines; only the
        // kept log is a member.
        EXPECT_EQ(Lines(Output(lister + archive + " 2>/dev/null")), std::vector<std::string>{kept.substr(1)});
    }
}

TEST_F(PlatformDownloadTest, OtherKindWordsAreRefusedAndLeaveNoProbe) {
    kelvora::test::StubPath stubs;
    stubs.AddRecorder("zip");
    stubs.AddRecorder("tar");
    first.MakeLog("x");
    // Words are matched exactly: case variants, bare "tar" or "gz", and a leading dot are all
    // refused.
    const std::string words[] = {"ZIP", "rar", "TAR.GZ", "tar", "gz", ".zip"};
    for (const auto& word : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(ParseReply(platform.PrepareDownload(word)),
                  (json{{"return", "-1"}, {"status", "ERROR - Wrong extension!"}}));
        // The trace folder still holds only the log, so a refused word writes nothing there.
        EXPECT_EQ(TraceEntries(), std::vector<std::string>{fs::path(first.GetLogFilename()).filename().string()});
    }
    // Neither recorder left an args file, so neither archiver ran.
    EXPECT_FALSE(fs::exists(stubs.dir() + "/zip.args"));
    EXPECT_FALSE(fs::exists(stubs.dir() + "/tar.args"));
}

TEST_F(PlatformDownloadTest, MissingArchiverGivesItsErrorBesideTheFilename) {
    kelvora::test::StubPath stubs;  // restores PATH afterwards
    // PATH now holds only the empty stub folder, so zip and tar cannot be found and the reply
    // carries ENOENT's code 2 and text.
    setenv("PATH", stubs.dir().c_str(), 1);
    const std::pair<std::string, std::string> cases[] = {{"", "zip"}, {"tar.gz", "tar"}};
    for (const auto& [word, program] : cases) {
        SCOPED_TRACE(program);
        const json reply = ParseReply(platform.PrepareDownload(word));
        EXPECT_EQ(reply["return"], "2");
        EXPECT_EQ(reply["status"], program + " - No such file or directory");
        // Even on failure, the reply names an archive in the expected form.
        ArchivePath(reply, word.empty() ? "zip" : R"(tar\.gz)");
    }
}

TEST_F(PlatformDownloadTest, ArchiverEndedByASignalIsNoFinishedArchive) {
    first.MakeLog("first");
    kelvora::test::StubPath stubs;
    const char* const signals[] = {"TERM", "KILL", "SEGV"};
    // For each archiver and signal, the stub is replaced with one that kills itself with that
    // signal; every case gives EINTR and its text.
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
    // A missing folder would be made: a user's file stands in the way.
    WriteFile(root.base() + "/blocked", "a user's");
    // TRACE_DESTINATION now lies under a regular file, so its folder cannot be created.
    TRACE_DESTINATION = root.base() + "/blocked/trace/";
    const std::pair<std::string, std::string> cases[] = {
        {"", "zip"}, {"zip", "zip"}, {"tar.gz", R"(tar\.gz)"}, {"rar", "rar"}};
    for (const auto& [word, kind] : cases) {
        SCOPED_TRACE(word);
        const json reply = ParseReply(platform.PrepareDownload(word));
        // Only return and status: no filename is announced.
        EXPECT_EQ(reply.size(), 2u) << reply.dump();
        EXPECT_EQ(reply["return"], "-3");
        const std::string status = reply.value("status", "");
        // The status begins with the trace path, followed by an archive name of the usual form and
        // " is not writeable".
        ASSERT_EQ(status.rfind(TRACE_DESTINATION, 0), 0u) << status;
        EXPECT_TRUE(std::regex_match(status.substr(TRACE_DESTINATION.size()),
                                     std::regex(R"(\d{4}_\d{4}_\d{6}\.)" + kind + " is not writeable")))
            << status;
    }
    EXPECT_EQ(ReadFile(root.base() + "/blocked"), "a user's");
}

TEST_F(PlatformDownloadTest, LongVerboseListingDoesNotStallTheArchiver) {
    // About 270 bytes of "tar -cv" output per member, far beyond a pipe's
    // 64 KiB: unread, the archiver would wait for the 1200-second limit.
    constexpr int kDevices = 1000;
    // 1000 members at about 270 bytes each make roughly 270 KB of listing, about four times a 64
    // KiB pipe.
    std::vector<std::unique_ptr<LogDevice>> devices;
    std::map<std::string, TraceInterface*> many;
    for (int i = 0; i < kDevices; ++i) {
        // Keys from eth10000 to eth10999 all have the same length, so the map's order matches
        // their numbers.
        const std::string key = "eth" + std::to_string(10000 + i);
        devices.push_back(std::make_unique<LogDevice>(key));
        // A 190-character name on each device to lengthen each member's line in the listing.
        devices.back()->SetName(key + std::string(190, 'x'));
        devices.back()->MakeLog("log " + key);
        many[key] = devices.back().get();
    }
    Platform crowded(many);

    const auto start = std::chrono::steady_clock::now();
    const json reply = ParseReply(crowded.PrepareDownload("tar.gz"));
    // Well below the archiver's limit, so a stalled pipe would show as a slow reply or a failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(reply["return"], "0");
    // One member per device.
    EXPECT_EQ(Lines(Output("tar -tzf " + ArchivePath(reply, R"(tar\.gz)"))).size(), static_cast<size_t>(kDevices));
}

namespace {

// 1,048,576 bytes.
constexpr size_t kMiB = 1 << 20;

// Archives on a small volume of their own, with the real zip, tar and pigz.
class ArchiveVolumeTest : public ::testing::Test {
protected:
    // How each archive kind is requested, named in replies and read back.
    struct Kind {
        const char* word;     // the request's detail
        const char* program;  // the archiver's word in replies
        const char* extract;  // prints one member of the archive
    };
    // The empty detail means zip; "tar.gz" means tar.
    static constexpr Kind kKinds[] = {{"", "zip", "unzip -p"}, {"tar.gz", "tar", "tar -xzOf"}};

    // Every entry below the trace root, relative, sorted.
    static std::vector<std::string> Entries() {
        // Unlike TraceEntries, this includes directories, so a leftover staging folder or part
        // file changes the result.
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(TRACE_DESTINATION))
            names.push_back(fs::relative(entry.path(), TRACE_DESTINATION).string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Empties the trace root (a folder of the test's own tmpfs, no mount below it).
    static void Clear() {
        // Removes every entry, folders included, so each case starts with an empty trace root.
        for (const auto& entry : fs::directory_iterator(TRACE_DESTINATION)) fs::remove_all(entry.path());
    }
    // The running child of this process called `program`, or 0.
    static pid_t Child(const std::string& program) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string stat = ReadFile(entry.path().string() + "/stat");
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            // Zombies are skipped, so a finished archiver that is not yet reaped is not returned.
            if (parent == getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == program)
                return std::stoi(stat.substr(0, open));
        }
        return 0;
    }
    // Where an archive is built, with the archiver's own files.
    static std::string Staging() { return TRACE_DESTINATION + "..staging"; }
    // The archiver, once it has written into a file of the staging folder.
    static pid_t WritingArchiver(const std::string& program) {
        // Keeps the first pid found, then waits until some file in the staging folder has a
        // nonzero size.
        pid_t pid = 0;
        kelvora::test::WaitUntil(
            [&] {
                pid = pid != 0 ? pid : Child(program);
                if (pid == 0) return false;
                std::error_code missing;
                // The error codes absorb a staging folder that does not exist yet and files that
                // vanish between listing and sizing.
                for (fs::directory_iterator it(Staging(), missing), end; !missing && it != end; it.increment(missing)) {
                    std::error_code gone;
                    if (fs::file_size(it->path(), gone) > 0 && !gone) return true;
                }
                return false;
            },
            std::chrono::seconds(10));
        // On a timeout, this may return 0 or the pid of an archiver that has not yet written;
        // callers assert the pid is nonzero.
        return pid;
    }
};

}  // namespace

// 40 MiB to pack with 24 MiB available: the archive would fill the volume,
// and every live recording would drop its writes. 16 MiB still fits.
TEST_F(ArchiveVolumeTest, PacksOnlyWhatTheVolumeCanHold) {
    KELVORA_RERUN_IN_NAMESPACE({"zip", "unzip", "tar", "pigz"});
    kelvora::test::TraceVolume volume("64m");
    for (const auto& kind : kKinds) {
        for (const size_t size : {40 * kMiB, 16 * kMiB}) {
            SCOPED_TRACE(std::string(kind.program) + " of " + std::to_string(size / kMiB) + " MiB");
            Clear();
            LogDevice device("eth0");
            std::map<std::string, TraceInterface*> traces{{"eth0", &device}};
            Platform platform(traces);
            const std::string data = kelvora::test::Noise(size);
            const std::string log = device.MakeLog(data);
            const auto before = Entries();
            // Measured after the log is written: with 64 MiB, a 16 MiB log leaves about 48 MiB,
            // enough for a 16 MiB archive.
            const auto available = volume.Available();

            const json reply = ParseReply(platform.PrepareDownload(kind.word));
            if (size > available) {
                // Refused with ENOSPC's code 28 and text, before anything is written.
                EXPECT_EQ(reply, (json{{"return", "28"},
                                       {"status", std::string(kind.program) + " - No space left on device"}}));
                EXPECT_EQ(Entries(), before);
                EXPECT_EQ(volume.Available(), available) << "nothing written";
            } else {
                EXPECT_EQ(reply["return"], "0") << reply;
                // substr(7) strips "/trace/" from the announced name.
                const std::string archive = TRACE_DESTINATION + reply.value("filename", "/trace/").substr(7);
                EXPECT_TRUE(Output(std::string(kind.extract) + " " + archive + " " + log.substr(1)) == data);
            }
        }
    }
}

// An archive that fails leaves nothing behind: neither zip's temporary file
// nor the part that tar wrote before a kill.
TEST_F(ArchiveVolumeTest, FailedArchiveLeavesNoFile) {
    KELVORA_RERUN_IN_NAMESPACE({"zip", "tar", "pigz"});
    kelvora::test::TraceVolume volume("160m");
    const struct {
        const char* what;
        Kind kind;
        const char* reply;
    } rows[] = {
        {"zip killed", kKinds[0], "4 zip - Interrupted system call"},
        {"tar killed", kKinds[1], "4 tar - Interrupted system call"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Clear();
        LogDevice present("eth0");
        std::map<std::string, TraceInterface*> traces{{"eth0", &present}};
        Platform platform(traces);
        // A 48 MiB log keeps the archiver busy long enough for it to be found writing and killed.
        present.MakeLog(kelvora::test::Noise(48 * kMiB));
        const auto before = Entries();

        auto pending = std::async(std::launch::async, [&] { return platform.PrepareDownload(row.kind.word); });
        const pid_t archiver = WritingArchiver(row.kind.program);
        ASSERT_NE(archiver, 0);
        kill(archiver, SIGKILL);
        const json reply = ParseReply(pending.get());
        // A killed archiver gives 4 and the "Interrupted system call" text, and Entries() is
        // unchanged: no part file, no staging folder.
        EXPECT_EQ(reply.value("return", "") + " " + reply.value("status", ""), row.reply);
        EXPECT_EQ(Entries(), before);
    }
}

// The daemon stops during an archive: the archiver, and pigz with it, ends
// at once, its request answers a failure, and no later archive starts.
// Meanwhile the guard knew every file the archive was built from.
TEST_F(ArchiveVolumeTest, EndedDownloadsEndTheArchiverAndRefuseTheNext) {
    KELVORA_RERUN_IN_NAMESPACE({"zip", "tar", "pigz"});
    kelvora::test::TraceVolume volume("160m");
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.program);
        Clear();
        LogDevice device("eth0");
        std::map<std::string, TraceInterface*> traces{{"eth0", &device}};
        Platform platform(traces);
        const std::string log = device.MakeLog(kelvora::test::Noise(48 * kMiB));
        const auto before = Entries();

        auto pending = std::async(std::launch::async, [&] { return platform.PrepareDownload(kind.word); });
        const pid_t archiver = WritingArchiver(kind.program);
        ASSERT_NE(archiver, 0);
        // SIGSTOP freezes the archiver mid-archive, so the state during a long archive can be
        // sampled.
        kill(archiver, SIGSTOP);  // a long archive
        auto in_use = platform.FilesInUse();
        std::sort(in_use.begin(), in_use.end());
        std::vector<std::string> expected{log};
        // The expected set is the log and every regular file in the staging folder; std::includes
        // needs both ranges sorted.
        for (const auto& entry : fs::directory_iterator(Staging()))
            if (entry.is_regular_file()) expected.push_back(entry.path().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(std::includes(in_use.begin(), in_use.end(), expected.begin(), expected.end()))
            << "the archive, its temporary file and the log it packs";

        const auto ending = std::chrono::steady_clock::now();
        // Must end a stopped archiver as well: the reply has to come within 2 s.
        platform.EndDownloads();
        const json reply = ParseReply(pending.get());
        EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2));
        const std::string program = kind.program;
        EXPECT_EQ(reply.value("return", "") + " " + reply.value("status", ""),
                  "125 " + program + " - Operation canceled");
        EXPECT_EQ(Entries(), before);
        // kill with a negative pid probes the process group whose id is the archiver's pid; it
        // fails once no member, pigz included, is left.
        EXPECT_TRUE(kelvora::test::WaitUntil([&] { return kill(-archiver, 0) != 0; }, std::chrono::seconds(5)))
            << "nothing of the archiver's group runs on";

        // Every later request gets the same reply at once, without a filename.
        EXPECT_EQ(ParseReply(platform.PrepareDownload(kind.word)),
                  (json{{"return", "125"}, {"status", program + " - Operation canceled"}}));
        EXPECT_EQ(Entries(), before);
        EXPECT_TRUE(platform.FilesInUse().empty());
    }
}
