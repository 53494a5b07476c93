#include "fake-machine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "run-program.h"

namespace kelvora::test {
namespace {

constexpr const char* kPeerPort = "px0";

void Check(int result, const std::string& what) {
    if (result != 0) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
    Check(mount(source, target.c_str(), type, flags, data), "mount " + target);
}

void MakeDir(const std::string& path, mode_t mode = 0755) {
    Check(mkdir(path.c_str(), mode), "mkdir " + path);
    Check(chmod(path.c_str(), mode), "chmod " + path);
}

void Link(const std::string& target, const std::string& path) {
    Check(symlink(target.c_str(), path.c_str()), "symlink " + path);
}

void Run(const std::vector<std::string>& argv) {
    if (RunProgram(argv).status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

// An empty file as mount point for a bind of `source`.
void BindFile(const std::string& source, const std::string& target) {
    WriteFile(target, "");
    Mount(source.c_str(), target, nullptr, MS_BIND);
}

}  // namespace

FakeMachine::FakeMachine(const Options& options) {
    // Working files of the test go to a tmpfs of this namespace.
    MountTmpfsKeepingBuild("/tmp", "mode=1777");
    setenv("TMPDIR", "/tmp", 1);
    SetUpVolumes(options.log_writable);
    SetUpNetwork();
    SetUpSysfs(options);
    SetUpDev(options);
}

void FakeMachine::SetUpVolumes(bool log_writable) {
    // The machine has no /var/kelvora to mount on: a tmpfs over /var gives
    // the mount points without touching the real /var.
    MountTmpfsKeepingBuild("/var", "mode=755");
    // The runtime folder, where the daemon keeps its lock: one of the test's
    // own, as every boot makes one, never the machine's.
    MountTmpfsKeepingBuild("/run", "mode=755");
    MakeDir("/run/lock", 01777);
    MakeDir("/var/tmp", 01777);
    MakeDir("/var/log");
    MakeDir("/var/kelvora");
    MakeDir("/var/log/kelvora");
    Link("/run", "/var/run");
    Link("/run/lock", "/var/lock");
    // About 20 GiB available, without using that memory.
    Mount("tmpfs", "/var/kelvora", "tmpfs", 0, "size=20g");
    Mount("tmpfs", "/var/log/kelvora", "tmpfs", log_writable ? 0 : MS_RDONLY, "mode=755");
}

void FakeMachine::SetUpNetwork() {
    Run({"ip", "link", "add", kEthernetPort, "type", "veth", "peer", "name", kPeerPort});
    Run({"ip", "link", "set", kEthernetPort, "up"});
    Run({"ip", "address", "add", "10.9.0.2/24", "broadcast", "10.9.0.255", "dev", kPeerPort});
    Run({"ip", "link", "set", kPeerPort, "up"});
}

void FakeMachine::SetUpSysfs(const Options& options) {
    // A sysfs of this network namespace, then a class directory that adds a
    // CAN interface the kernel cannot provide here.
    Mount("sysfs", "/sys", "sysfs", 0);
    if (options.net_class) {
        Mount("tmpfs", "/sys/class/net", "tmpfs", 0, "mode=755");
        MakeDir("/sys/class/net/can0");
        WriteFile("/sys/class/net/can0/type", "280\n");
        for (const char* port : {"lo", kEthernetPort, kPeerPort})
            Link(std::string("/sys/devices/virtual/net/") + port, std::string("/sys/class/net/") + port);
    } else {
        Mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=755");
    }
    Mount("tmpfs", "/sys/bus", "tmpfs", 0, "mode=755");
    MakeDir("/sys/bus/usb-serial");
    MakeDir("/sys/bus/usb-serial/devices");
    MakeDir("/sys/bus/usb-serial/devices/ttyUSB0");
    MakeDir("/sys/bus/usb-serial/devices/ttyUSB1");
    for (const auto& name : options.more_usb_ports) MakeDir("/sys/bus/usb-serial/devices/" + name);
}

void FakeMachine::SetUpDev(const Options& options) {
    // Keep the few real nodes a program needs, on a /dev of our own.
    MakeDir("/tmp/real-dev");
    Mount("/dev", "/tmp/real-dev", nullptr, MS_BIND | MS_REC);
    Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755");
    for (const char* node : {"null", "zero", "urandom", "random", "full", "tty"})
        BindFile(std::string("/tmp/real-dev/") + node, std::string("/dev/") + node);
    Check(umount2("/tmp/real-dev", MNT_DETACH), "umount /tmp/real-dev");
    Check(rmdir("/tmp/real-dev"), "rmdir /tmp/real-dev");

    MakeDir("/dev/pts");
    Mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620");
    Link("pts/ptmx", "/dev/ptmx");
    Link("/proc/self/fd", "/dev/fd");
    Link("/proc/self/fd/0", "/dev/stdin");
    Link("/proc/self/fd/1", "/dev/stdout");
    Link("/proc/self/fd/2", "/dev/stderr");

    serial_port = std::make_unique<Pty>();
    board_port = std::make_unique<Pty>();
    BindFile(serial_port->slave_path(), "/dev/ttyUSB0");
    BindFile(board_port->slave_path(), "/dev/ttyUSB1");
    for (const auto& name : options.more_usb_ports) {
        auto& pty = more_ports[name] = std::make_unique<Pty>();
        BindFile(pty->slave_path(), "/dev/" + name);
    }
}

void FakeMachine::SendOnEthernet(const std::string& payload) {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Check(sock < 0 ? -1 : 0, "socket");
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, kPeerPort, static_cast<socklen_t>(std::strlen(kPeerPort)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9999);
    address.sin_addr.s_addr = inet_addr("10.9.0.255");
    const ssize_t sent =
        sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(sock);
    Check(sent == static_cast<ssize_t>(payload.size()) ? 0 : -1, "sendto");
}

}  // namespace kelvora::test
