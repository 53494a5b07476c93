#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomic-file.h"
#include "client-words.h"
#include "daemon-folder.h"
#include "data-interface.h"
#include "destinations.h"
#include "document-depth.h"
#include "filesystem.h"
#include "platform.h"
#include "staging-folder.h"

namespace fs = std::filesystem;

namespace {

// Names come from the client. One plain file name keeps every operation
// inside the platform directory: "", "." and anything with "/" or ".."
// would name the directory itself or a path outside it. ".." also keeps
// every name apart from the staging folder of saves.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
           name.find("..") == std::string::npos;
}

// A new platform's name must also come back whole from the list and the
// settings document. Files saved earlier or put there by hand are read and
// removed by any plain name.
bool IsNewName(const std::string& name) { return IsPlainName(name) && ClientWords::IsName(name); }

std::string InvalidName() { return Reply("1", "Invalid platform name!"); }

std::string Missing() { return Reply("1", "Platform does not exist!"); }

std::string Failure(const std::string& what, const std::string& path, const std::error_code& error) {
    return Reply("1", what + " " + path + ": " + error.message());
}

// Empty when the directory exists afterwards, else the reply to give. A
// failure must not escape as an exception on the request thread.
std::string CreatePlatformDirectory() {
    const std::error_code error = DaemonFolder::Make(PLATFORM_DESTINATION);
    return error ? Failure("Cannot create", PLATFORM_DESTINATION, error) : std::string();
}

// Any kind of file counts as existing; `error` is set only when the status
// cannot be read for another reason than a missing path.
bool Exists(const std::string& path, std::error_code& error) {
    const fs::file_type type = fs::status(path, error).type();
    if (type == fs::file_type::not_found) {
        error.clear();
        return false;
    }
    return !error;
}

// The whole file, or why it could not be read.
std::error_code ReadText(const std::string& path, std::string& text) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return {errno != 0 ? errno : EIO, std::generic_category()};
    char chunk[16384];
    do {
        file.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<size_t>(file.gcount()));
    } while (file);
    if (file.bad()) return {errno != 0 ? errno : EIO, std::generic_category()};
    return {};
}

// Why `text` is no array of descriptions, or empty when it is one; the
// array is then in `document`. Elements are not judged here: one without
// "interface" is passed over with a warning as the load goes.
std::string Unreadable(const std::string& text, DataInterface& document) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "the file is empty";
    // The document refuses deep nesting itself; the depth is looked at again
    // only to say why a file did not read.
    document.Parse(text);
    if (document.Size() > 0 || document.Dump() == "[]") return "";
    if (DocumentDepth::Exceeds(text))
        return "the file nests deeper than " + std::to_string(DocumentDepth::kLimit) + " levels";
    const size_t end = text.find_last_not_of(" \t\r\n");
    // Invalid text reads as null, as the literal null does.
    if (document.Dump() == "null" && text.compare(begin, end + 1 - begin, "null") != 0) return "the file is not JSON";
    return "the file holds no array of descriptions";
}

}  // namespace

std::string Platform::Save(const std::string& name) {
    if (!IsNewName(name)) return InvalidName();
    auto list = DataInterface::GetInstance();
    for (const auto& [key, device] : traces) list->AppendObject(device->Serialize()->Dump());
    if (std::string failure = CreatePlatformDirectory(); !failure.empty()) return failure;
    const std::string path = PLATFORM_DESTINATION + name;
    if (const std::error_code error = AtomicFile::Write(path, list->Dump()))
        return Failure("Cannot write", path, error);
    return OkReply();
}

std::string Platform::Load(const std::string& name) {
    // Refused before anything changes, the recorded name included.
    if (!IsPlainName(name)) return InvalidName();
    currentPlatform = name;
    if (std::string failure = CreatePlatformDirectory(); !failure.empty()) return failure;
    const std::string path = PLATFORM_DESTINATION + name;
    std::error_code error;
    if (!Exists(path, error)) return error ? Failure("Cannot read", path, error) : Missing();

    // Files are edited by hand: one that holds no array of descriptions is
    // refused before anything changes.
    std::string text;
    if ((error = ReadText(path, text))) return Failure("Cannot read", path, error);
    auto file = DataInterface::GetInstance();
    if (const std::string why = Unreadable(text, *file); !why.empty())
        return Reply("1", "Platform cannot be read: " + why);

    // The name is recorded first: settings that cannot be written refuse
    // the load before any device has changed. A settings document that
    // cannot be examined is reported, not taken for a missing one that a
    // bare document would replace.
    auto settings = DataInterface::GetInstance();
    // The document as it was, for a load that the stop ends.
    const bool had_settings = Exists(SETTINGS_DESTINATION, error);
    std::string previous;
    if (had_settings && !(error = ReadText(SETTINGS_DESTINATION, previous))) settings->Parse(previous);
    if (error) return Failure("Cannot read", SETTINGS_DESTINATION, error);
    settings->Set("platform", name);
    if ((error = AtomicFile::Write(SETTINGS_DESTINATION, settings->Dump())))
        return Failure("Cannot write", SETTINGS_DESTINATION, error);

    auto element = DataInterface::GetInstance();
    for (int i = 0; i < file->Size() && !halted.IsSet(); ++i) {
        element->Parse(file->GetElement(i));
        const std::string interface = element->GetString("interface");
        if (interface.empty()) {
            // Logged under its long-standing place, whatever the layout of
            // this file.
            spdlog::default_logger()->log(spdlog::source_loc{"lib/platform.cpp", 170, "Load"}, spdlog::level::warn,
                                          "device {} - empty", i);
            continue;
        }
        const auto device = traces.find(interface);
        if (device != traces.end()) device->second->Deserialize(element->Dump());
    }
    // A device's settings may run helper programs: none once the daemon
    // stops, and a load cut short is not recorded as loaded.
    if (halted.IsSet()) {
        error = had_settings
                    ? AtomicFile::Write(SETTINGS_DESTINATION, previous)
                    : std::error_code(unlink(SETTINGS_DESTINATION.c_str()) == 0 ? 0 : errno, std::generic_category());
        if (error)
            SPDLOG_LOGGER_ERROR(spdlog::default_logger(), "Settings not put back after a load cut short: {}",
                                error.message());
        return Reply("1", "Platform load ended: the daemon is stopping");
    }
    return OkReply();
}

std::string Platform::Get(const std::string& name) {
    if (!IsPlainName(name)) return InvalidName();
    if (std::string failure = CreatePlatformDirectory(); !failure.empty()) return failure;
    const std::string path = PLATFORM_DESTINATION + name;
    std::error_code error;
    if (!Exists(path, error)) return error ? Failure("Cannot read", path, error) : Missing();
    // The stored text as it is, not a reply document.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Platform::Remove(const std::string& name) {
    if (!IsPlainName(name)) return InvalidName();
    const std::string path = PLATFORM_DESTINATION + name;
    std::error_code error;
    // Never recursive: a directory that is not empty stays and is reported.
    fs::remove(path, error);
    return error ? Failure("Cannot remove", path, error) : OkReply();
}

std::string Platform::List() {
    if (std::string failure = CreatePlatformDirectory(); !failure.empty()) return failure;
    auto names = DataInterface::GetInstance();
    try {
        // The staging folder of saves is no platform; no plain name can name it.
        const bool staging = StagingFolder::Exists(PLATFORM_DESTINATION);
        for (const auto& name : Filesystem::ListFiles(PLATFORM_DESTINATION, ""))
            if (!staging || name != StagingFolder::kName) names->AppendValue(name);
    } catch (const fs::filesystem_error& error) {
        return Failure("Cannot list", PLATFORM_DESTINATION, error.code());
    }
    return names->Dump();
}
