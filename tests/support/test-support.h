#pragma once

// Shared helpers of every test program: temporary trace root, stub programs
// first on PATH, pseudo-terminals, private namespaces, a loopback HTTP client.

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvora::test {

// A fresh temporary directory, removed with its content on destruction.
// It never holds a mount, so the recursive removal is safe.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }

private:
    std::string dir;
};

// Points the three path strings into a temporary directory for one test and
// restores them afterwards. The trace root exists; the rest does not.
class TraceRoot {
public:
    TraceRoot();
    ~TraceRoot();
    TraceRoot(const TraceRoot&) = delete;
    TraceRoot& operator=(const TraceRoot&) = delete;
    const std::string& base() const { return temp.path(); }
    std::string trace() const;  // ends in "/"

private:
    TempDir temp;
    std::string saved_trace, saved_settings, saved_platform;
};

// A directory of small programs put first on PATH for one test.
class StubPath {
public:
    StubPath();
    ~StubPath();
    StubPath(const StubPath&) = delete;
    StubPath& operator=(const StubPath&) = delete;
    // Writes an executable "#!/bin/sh" script named `name` with `body`.
    void Add(const std::string& name, const std::string& body);
    // A stub that records its arguments, one per line, to `<dir>/<name>.args`
    // and exits with `code`.
    void AddRecorder(const std::string& name, int code = 0);
    std::string Args(const std::string& name) const;
    const std::string& dir() const { return temp.path(); }

private:
    TempDir temp;
    std::string saved_path;
};

// A pseudo-terminal: the slave stands in for a serial port, the test plays
// the device on the master.
class Pty {
public:
    // Raw: bytes pass unchanged whoever reads. AsAfterBoot: the kernel's
    // cooked mode with echo on, as a real port comes up; a test of code that
    // must set the line up itself needs this one.
    enum class Mode { Raw, AsAfterBoot };
    explicit Pty(Mode mode = Mode::Raw);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return master_fd; }
    const std::string& slave_path() const { return slave_name; }
    void CloseSlave();
    // The far end goes, as when an adapter is unplugged: the port hangs up.
    void CloseMaster();
    // Reads what arrives on the master within `timeout`.
    std::string Read(std::chrono::milliseconds timeout, size_t at_most = 65536);
    void Write(const std::string& bytes);

private:
    int master_fd = -1;
    int slave_fd = -1;
    std::string slave_name;
};

// A named pipe that a capture tool reads (`cat <path>`): the test writes
// each chunk when it wants, and Close() ends the tool's input.
class Fifo {
public:
    explicit Fifo(const std::string& path);
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const std::string& path() const { return name; }
    void Write(const std::string& bytes);
    void Close();

private:
    std::string name;
    int fd = -1;
};

// Parses a reply text; a test failure when it is no JSON.
nlohmann::json ParseReply(const std::string& text);

// Polls `done` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
// The permission bits of `path` (links followed); 0 when it is missing.
unsigned ModeOf(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Every entry below `root`, relative and sorted, folders ending in "/"; links
// not followed. Empty when `root` is no folder.
std::vector<std::string> Listing(const std::string& root);
// `bytes` random bytes: no archiver can make them smaller.
std::string Noise(size_t bytes);

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request over loopback, "Connection: close"; status 0 when nothing came back.
HttpResponse HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& content_type = "",
                         std::chrono::seconds timeout = std::chrono::seconds(30));

// A multipart/form-data body built by hand: parts, then the end, sent
// with kMultipartType. `headers` goes after the part's name ("; filename=...").
inline const std::string kMultipartType = "multipart/form-data; boundary=kelvora-7Fq2";
std::string MultipartPart(const std::string& name, const std::string& value, const std::string& headers = "");
inline const std::string kMultipartEnd = "--kelvora-7Fq2--\r\n";

// A TCP port on 127.0.0.1 that nothing listens on just now.
unsigned short FreePort();

// True inside the private namespace started by RerunInNamespace.
bool InPrivateNamespace();
// Why a test run by RerunInNamespace cannot run here, or empty: it needs
// root, unshare, and each of `programs` installed.
std::string NamespaceSupportMissing(const std::vector<std::string>& programs);
// Runs the current test again in a child process inside new mount and
// network namespaces (unshare), and returns its exit status. The child
// process sees InPrivateNamespace() true. Mounts made there vanish with it.
// With Pids::Own the test also gets its own process ids (it is process 1,
// with its own /proc), so it may choose the id of the next process it starts.
enum class Pids { Shared, Own };
int RerunInNamespace(Pids pids = Pids::Shared);
// Inside a namespace of its own process ids: the next process started gets `pid`.
void SetNextPid(int pid);
// Inside the private namespace: mounts a tmpfs over `dir`. The build tree
// stays reachable at its own path when it lay below `dir` (a clone in /tmp).
void MountTmpfsKeepingBuild(const std::string& dir, const std::string& options);
// Makes empty files in `dir` until its volume has no inode left (a tmpfs
// mounted with nr_inodes), so that no file or folder can be made there.
void UseUpInodes(const std::string& dir);

}  // namespace kelvora::test

// The first line of a test that needs its own mount and network namespaces
// (and its own process ids with Pids::Own). Outside them: runs the test
// again inside and ends with that run's outcome, or skips it where
// namespaces or one of the programs (a braced list of names) are missing.
// Inside: goes on with the test body.
#define KELVORA_RERUN_IN_NAMESPACE_WITH(pids, ...)                                                                     \
    do {                                                                                                               \
        if (!::kelvora::test::InPrivateNamespace()) {                                                                  \
            if (const std::string missing = ::kelvora::test::NamespaceSupportMissing(__VA_ARGS__); !missing.empty())   \
                GTEST_SKIP() << missing;                                                                               \
            ASSERT_EQ(0, ::kelvora::test::RerunInNamespace(pids)) << "the run inside the namespace failed, see above"; \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)
#define KELVORA_RERUN_IN_NAMESPACE(...) KELVORA_RERUN_IN_NAMESPACE_WITH(::kelvora::test::Pids::Shared, __VA_ARGS__)
