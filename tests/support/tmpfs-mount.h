#pragma once

#include <string>

namespace kelvora::test {

// A tmpfs over an existing, empty directory, only inside the private
// namespace of RerunInNamespace: its files never reach the machine. It can
// be made read-only to play a volume that refuses writes; it is unmounted
// on destruction, so the directory around it can be removed safely.
class TmpfsMount {
public:
    explicit TmpfsMount(std::string dir, const std::string& size = "16m");
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    void MakeReadOnly();

private:
    std::string dir;
};

}  // namespace kelvora::test
