/*
 * Counts claims on serial ports by device number under one mutex: Claim stats an open descriptor
 * and returns a Hold whose destruction drops the count, and IsClaimed stats a path and looks the
 * number up.
 */
#include "port-claims.h"

#include <sys/stat.h>

#include <utility>

PortClaims::Hold::~Hold() { Release(); }

PortClaims::Hold::Hold(Hold&& other) noexcept
    : claims(std::exchange(other.claims, nullptr)), device(std::exchange(other.device, 0)) {}

PortClaims::Hold& PortClaims::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // This hold's own claim is dropped before it takes over the other's.
        Release();
        claims = std::exchange(other.claims, nullptr);
        device = std::exchange(other.device, 0);
    }
    return *this;
}

void PortClaims::Hold::Release() {
    if (claims) claims->Release(device);
    claims = nullptr;
}

PortClaims::Hold PortClaims::Claim(int fd) {
    struct stat info {};
    // A failed stat or a non-character node gives an empty hold, which releases nothing.
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return Hold();
    std::lock_guard<std::mutex> lock(mutex);
    ++held[info.st_rdev];
    return Hold(this, info.st_rdev);
}

bool PortClaims::IsClaimed(const std::string& path) const {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return held.count(info.st_rdev) != 0;
}

void PortClaims::Release(dev_t device) {
    std::lock_guard<std::mutex> lock(mutex);
    // Two holds on one port keep it claimed until both are gone.
    if (const auto it = held.find(device); it != held.end() && --it->second == 0) held.erase(it);
}
