/*
 * Mounts a tmpfs over an existing directory inside the private namespace, can remount it
 * read-only, and detaches it on destruction.
 */
#include "tmpfs-mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "test-support.h"

namespace kelvora::test {

TmpfsMount::TmpfsMount(std::string path, const std::string& size) : dir(std::move(path)) {
    // Refusing outside the namespace keeps the mount off the machine.
    if (!InPrivateNamespace()) throw std::runtime_error("tmpfs over " + dir + " outside a private namespace");
    // The size reaches mount as one option, so "16m" becomes "size=16m".
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        throw std::runtime_error("mount tmpfs on " + dir + ": " + std::strerror(errno));
}

TmpfsMount::~TmpfsMount() { umount2(dir.c_str(), MNT_DETACH); }

void TmpfsMount::MakeReadOnly() {
    // MS_REMOUNT changes only the flags, so files already written stay readable.
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error("remount " + dir + " read-only: " + std::strerror(errno));
}

}  // namespace kelvora::test
