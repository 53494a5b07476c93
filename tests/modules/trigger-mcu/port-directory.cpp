/*
 * Lists a terminal by keeping its folder as the device prefix and writing an empty entry named
 * after it; for example, "/dev/pts/3" gives prefix "/dev/pts/" and entry "3".
 */
#include "port-directory.h"

#include <stdexcept>

namespace kelvora::test {

std::string PortDirectory::List(const Pty& pty) {
    const std::string& path = pty.slave_path();
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1);
    // All listed terminals must share one folder, since only one prefix is kept.
    if (!prefix.empty() && prefix != folder) throw std::runtime_error("terminals in two folders: " + path);
    prefix = folder;
    const std::string name = path.substr(slash + 1);
    WriteFile(dir.path() + "/" + name, "");
    return name;
}

}  // namespace kelvora::test
