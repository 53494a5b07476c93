/*
 * Implements the shared test helpers. They include temporary directories, a trace root that points
 * the daemon's destination globals into one of them, and a PATH of shell stubs. Pseudo-terminals
 * and FIFOs feed or read device data, alongside a raw HTTP/1.1 client and a free-port picker.
 * Other helpers rerun a single test inside new mount and network namespaces, optionally with its
 * own pid namespace, and reshape the filesystem there. Helpers that change global state (PATH, the
 * destination globals) restore it in their destructors, so such objects must be destroyed in
 * reverse order of creation.
 */
#include "test-support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "data-json.h"
#include "destinations.h"

// The program that loads the core library binds the document implementation.
std::shared_ptr<DataInterface> DataInterface::GetInstance() { return std::make_shared<DataJSON>(); }

namespace kelvora::test {
namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, which is why it needs a writable buffer, and creates the
// directory with mode 0700.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvora-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so that remove_all can enter and delete directories a test
    // made unreadable or read-only. Errors are ignored, so the destructor never throws.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

// The trace and platform paths end in a slash because callers append file names directly. Only the
// trace directory is created, so settings and platform paths exist only if the code under test
// makes them.
TraceRoot::TraceRoot()
    : saved_trace(TRACE_DESTINATION), saved_settings(SETTINGS_DESTINATION), saved_platform(PLATFORM_DESTINATION) {
    TRACE_DESTINATION = temp.path() + "/trace/";
    SETTINGS_DESTINATION = temp.path() + "/settings";
    PLATFORM_DESTINATION = temp.path() + "/platform/";
    fs::create_directory(TRACE_DESTINATION);
}

TraceRoot::~TraceRoot() {
    TRACE_DESTINATION = saved_trace;
    SETTINGS_DESTINATION = saved_settings;
    PLATFORM_DESTINATION = saved_platform;
}

std::string TraceRoot::trace() const { return temp.path() + "/trace/"; }

StubPath::StubPath() {
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    // The stub directory is searched first, so while this object lives a stub shadows any real
    // program of the same name.
    setenv("PATH", (temp.path() + ":" + saved_path).c_str(), 1);
}

StubPath::~StubPath() { setenv("PATH", saved_path.c_str(), 1); }

void StubPath::Add(const std::string& name, const std::string& body) {
    const std::string file = temp.path() + "/" + name;
    WriteFile(file, "#!/bin/sh\n" + body + "\n");
    chmod(file.c_str(), 0755);
}

void StubPath::AddRecorder(const std::string& name, int code) {
    // Appends with >>, so the .args file collects the arguments of every call, one per line,
    // across runs.
    Add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + temp.path() + "/" + name + ".args'\nexit " +
                  std::to_string(code));
}

std::string StubPath::Args(const std::string& name) const { return ReadFile(temp.path() + "/" + name + ".args"); }

Pty::Pty(Mode mode) {
    char name[256] = {};
    // Both ends are set close-on-exec, so programs started by the code under test do not inherit
    // them.
    if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    fcntl(slave_fd, F_SETFD, FD_CLOEXEC);
    slave_name = name;
    if (mode == Mode::AsAfterBoot) return;
    // Raw on both sides, so bytes pass unchanged.
    termios tio{};
    tcgetattr(slave_fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_fd, TCSANOW, &tio);
}

Pty::~Pty() {
    if (master_fd >= 0) close(master_fd);
    CloseSlave();
}

void Pty::CloseSlave() {
    if (slave_fd >= 0) close(slave_fd);
    slave_fd = -1;
}

void Pty::CloseMaster() {
    if (master_fd >= 0) close(master_fd);
    master_fd = -1;
}

// Returns what arrives before `timeout`, up to `at_most` bytes. It stops early on a poll timeout,
// a read error or a read of zero, as happens once the slave side is gone.
std::string Pty::Read(std::chrono::milliseconds timeout, size_t at_most) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < at_most) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        // Each read is capped by the bytes still allowed: with at_most 10 and 6 bytes already
        // read, at most 4 more are read.
        const ssize_t n = read(master_fd, chunk, std::min(sizeof chunk, at_most - bytes.size()));
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

void Pty::Write(const std::string& bytes) {
    if (write(master_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("pty write failed");
}

Fifo::Fifo(const std::string& path) : name(path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    // Read and write: the open does not wait for the reader.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
}

Fifo::~Fifo() {
    Close();
    unlink(name.c_str());
}

void Fifo::Write(const std::string& bytes) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("fifo write failed");
}

// Close can safely be called twice, which lets the destructor call it again. Once this descriptor
// and any other writers are closed, a reader of the FIFO sees end of file.
void Fifo::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

nlohmann::json ParseReply(const std::string& text) {
    // With exceptions off, bad text parses to a discarded value. That case is recorded as a
    // non-fatal test failure, and null JSON is returned so the caller can go on comparing.
    auto value = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON: " << text;
    return value.is_discarded() ? nlohmann::json() : value;
}

// Polls every 10 ms. `done` is checked before the deadline, so even a zero timeout checks it once.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Only the permission and special bits (07777) are returned; a failed stat gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// Seeding with the length makes the same size always produce the same bytes, so a test can
// regenerate its expected data. The last word is cut short when needed: for 10 bytes, 8 are copied
// and then 2.
std::string Noise(size_t bytes) {
    std::mt19937_64 generator(bytes);
    std::string noise(bytes, '\0');
    for (size_t i = 0; i < bytes; i += sizeof(std::uint64_t)) {
        const std::uint64_t word = generator();
        std::memcpy(&noise[i], &word, std::min(sizeof word, bytes - i));
    }
    return noise;
}

namespace {

class Socket {
public:
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// Sends one request with Connection: close and reads until the server closes, the timeout expires
// or an error occurs. A failed connect or send, or a reply without a complete header block, leaves
// the default response.
HttpResponse HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                         const std::string& body, const std::string& content_type, std::chrono::seconds timeout) {
    HttpResponse response;
    Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return response;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
    // POST and PUT always carry Content-Length, so an empty POST still announces length 0.
    if (!body.empty() || method == "POST" || method == "PUT")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return response;
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{sock.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[65536];
        const ssize_t n = recv(sock.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    const size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return response;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    std::string version;
    status_line >> version >> response.status;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are lowercased so lookups ignore case, and a repeated header keeps its last
        // value.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers[name] = value;
    }
    std::string rest = raw.substr(head_end + 4);
    if (response.headers["transfer-encoding"] == "chunked") {
        std::string decoded;
        size_t pos = 0;
        for (;;) {
            const size_t eol = rest.find("\r\n", pos);
            if (eol == std::string::npos) break;
            // Each chunk is a hex size line, the data, then CRLF. For example,
            // "5\r\nhello\r\n0\r\n\r\n" decodes to hello, and the zero-size chunk ends the loop.
            const size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) break;
            decoded += rest.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        rest = decoded;
    }
    response.body = rest;
    return response;
}

std::string MultipartPart(const std::string& name, const std::string& value, const std::string& headers) {
    // The boundary is fixed, so the request's Content-Type must name the same one. Extra `headers`
    // must begin with their own CRLF, because they follow the name directly.
    return "--kelvora-7Fq2\r\nContent-Disposition: form-data; name=\"" + name + "\"" + headers + "\r\n\r\n" + value +
           "\r\n";
}

unsigned short FreePort() {
    // Below the kernel's ephemeral range (32768 and up): a port handed out
    // there may be taken by the client socket of a test running beside this
    // one before our server binds it. Random, so parallel tests rarely meet.
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32000);
    // A port whose bind fails is simply replaced by another random pick. The probe socket closes
    // on return, so the port is known free only at that moment, not reserved.
    for (int tries = 0; tries < 200; ++tries) {
        const auto port = static_cast<unsigned short>(ports(pick));
        Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);  // as the servers bind
        if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
    }
    throw std::runtime_error("no free port below the ephemeral range");
}

bool InPrivateNamespace() { return std::getenv("KELVORA_TEST_NAMESPACE") != nullptr; }

std::string NamespaceSupportMissing(const std::vector<std::string>& programs) {
    // The checks run in order, and the first failure is returned as the reason. An empty string
    // means everything needed is present.
    if (geteuid() != 0) return "needs root for mount and network namespaces";
    if (std::system("unshare --mount --net true >/dev/null 2>&1") != 0) return "unshare --mount --net is refused here";
    for (const auto& program : programs)
        if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0)
            return program + " is not installed";
    return "";
}

int RerunInNamespace(Pids pids) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Only the current test is rerun: the filter names its suite and test, and the binary is found
    // through /proc/self/exe.
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = fork();
    if (pid == 0) {
        // The variable passes through unshare and exec, which lets InPrivateNamespace tell the
        // rerun from the parent.
        setenv("KELVORA_TEST_NAMESPACE", "1", 1);
        // Loopback starts down in a new network namespace, so the shell brings it up first. It
        // then execs the test binary, taken as $0, with the filter as its argument.
        const char* const shell[] = {"sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self.c_str(),
                                     filter.c_str()};
        std::vector<const char*> argv{"unshare", "--mount", "--net", "--propagation", "private", "--fork"};
        if (pids == Pids::Own) {
            // The test itself must be process 1: the shell execs it.
            argv.insert(argv.end(), {"--pid", "--mount-proc"});
        }
        argv.insert(argv.end(), std::begin(shell), std::end(shell));
        argv.push_back(nullptr);
        execvp("unshare", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported as 128 plus the signal number, as shells do; for example,
    // SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SetNextPid(int pid) {
    if (!InPrivateNamespace() || getpid() != 1) throw std::runtime_error("next pid outside an own pid namespace");
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    // The kernel gives the next process the number after ns_last_pid, so writing pid - 1 makes the
    // next fork get `pid`. The guard above allows this only when the caller is process 1 of the
    // namespace.
    last << pid - 1;
    last.close();
    if (!last) throw std::runtime_error("write ns_last_pid");
}

void MountTmpfsKeepingBuild(const std::string& dir, const std::string& options) {
    if (!InPrivateNamespace()) throw std::runtime_error("tmpfs over " + dir + " outside a private namespace");
    // The build directory is opened before the mount, so it stays reachable through the descriptor
    // after tmpfs hides it. It is bind-mounted back only if the mount actually covered it.
    const int build = open(KELVORA_BUILD_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (build < 0) throw std::runtime_error("open " KELVORA_BUILD_DIR);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        close(build);
        throw std::runtime_error("mount tmpfs on " + dir);
    }
    if (access(KELVORA_BUILD_DIR, F_OK) != 0) {
        fs::create_directories(KELVORA_BUILD_DIR);
        const std::string held = "/proc/self/fd/" + std::to_string(build);
        if (mount(held.c_str(), KELVORA_BUILD_DIR, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            close(build);
            throw std::runtime_error("bind " KELVORA_BUILD_DIR);
        }
    }
    close(build);
}

void UseUpInodes(const std::string& dir) {
    // Creates empty files until the filesystem reports ENOSPC, leaving no free inodes. Any other
    // error throws, and a million successful creations are taken to mean the filesystem has no
    // inode limit.
    for (int i = 0; i < 1000000; ++i) {
        const std::string path = dir + "/.filler-" + std::to_string(i);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        if (errno == ENOSPC) return;
        throw std::runtime_error("create " + path + ": " + std::strerror(errno));
    }
    throw std::runtime_error(dir + " takes files without end: mount it with nr_inodes");
}

std::vector<std::string> Listing(const std::string& root) {
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(root)) return names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = item.path().lexically_relative(root).string();
        // Directories get a trailing slash, but symlinks to directories do not. Names are relative
        // to `root` and sorted, so listings compare directly, as in {"a/", "a/b"}.
        if (item.is_directory() && !item.is_symlink()) name += "/";
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelvora::test
