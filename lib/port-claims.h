#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>

#include "export.h"

// Serial ports that a device of the appliance holds for itself (a trigger
// board's port). Other devices ask before they touch a port: a recording or
// a speed change on a held port would take the holder's bytes and line.
// Ports are told apart by device number, so any path to a node counts.
class KELVORA_API PortClaims {
public:
    // A claim on one port, released when it is destroyed.
    class Hold {
    public:
        Hold() = default;
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        friend class PortClaims;
        Hold(PortClaims* owner, dev_t port) : claims(owner), device(port) {}
        void Release();

        PortClaims* claims = nullptr;
        dev_t device = 0;
    };

    PortClaims() = default;
    PortClaims(const PortClaims&) = delete;
    PortClaims& operator=(const PortClaims&) = delete;

    // Claims the terminal open on `fd`; an empty hold when `fd` is none.
    Hold Claim(int fd);
    // Whether the device node at `path` is a claimed port.
    bool IsClaimed(const std::string& path) const;

private:
    void Release(dev_t device);

    mutable std::mutex mutex;
    std::map<dev_t, int> held;  // port, number of holds
};
