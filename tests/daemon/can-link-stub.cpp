#include "can-link-stub.h"

#include <filesystem>

namespace kelvora::test {

namespace {

std::string Word(const std::string& path) {
    if (!std::filesystem::exists(path)) return "";
    std::string text = ReadFile(path);
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

}  // namespace

CanLinkStub::CanLinkStub(StubPath& stubs) : dir(stubs.dir()) {
    // "link set down|up IF" or "link set IF type can bitrate B dbitrate D ...".
    // A slow down or up step has done its work before it returns; a slow
    // rate step has not.
    stubs.Add("ip", "d='" + dir + R"sh('
echo "$*" >> "$d/ip.calls"
case "$3" in
  down|up) echo "$3" > "$d/link.$4.state"
     if [ -e "$d/slow.$3" ]; then sleep "$(cat "$d/slow.$3")"; fi ;;
  *) if [ -e "$d/slow.$9" ]; then sleep "$(cat "$d/slow.$9")"; fi
     echo "$9" > "$d/link.$3.rate" ;;
esac)sh");
}

void CanLinkStub::Set(const std::string& link, const std::string& state, const std::string& rate) {
    WriteFile(dir + "/link." + link + ".state", state + "\n");
    WriteFile(dir + "/link." + link + ".rate", rate + "\n");
}

std::string CanLinkStub::State(const std::string& link) const { return Word(dir + "/link." + link + ".state"); }

std::string CanLinkStub::Rate(const std::string& link) const { return Word(dir + "/link." + link + ".rate"); }

void CanLinkStub::SlowAt(const std::string& step, const std::string& seconds) {
    WriteFile(dir + "/slow." + step, seconds + "\n");
}

std::string CanLinkStub::Calls() const {
    return std::filesystem::exists(dir + "/ip.calls") ? ReadFile(dir + "/ip.calls") : "";
}

}  // namespace kelvora::test
