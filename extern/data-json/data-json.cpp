#include "data-json.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "atomic-file.h"
#include "document-depth.h"

using nlohmann::json;

namespace {

// Invalid text, and text nested deeper than any document of the system,
// reads as null: a dump of such a value would recurse past the stack.
json Read(const std::string& text) {
    if (DocumentDepth::Exceeds(text)) return nullptr;
    json read = json::parse(text, nullptr, false);
    return read.is_discarded() ? json(nullptr) : read;
}

}  // namespace

void DataJSON::Parse(const std::string& text) { value = Read(text); }

std::string DataJSON::Dump() {
    // Replace bytes that are not UTF-8 instead of throwing on a stray label.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void DataJSON::AppendValue(const std::string& text) {
    if (!value.is_array()) value = json::array();
    value.push_back(text);
}

json& DataJSON::Object() {
    if (!value.is_object()) value = json::object();
    return value;
}

void DataJSON::Set(const std::string& key, bool flag) { Object()[key] = flag; }
void DataJSON::Set(const std::string& key, const char* text) { Object()[key] = text ? text : ""; }
void DataJSON::Set(const std::string& key, const std::string& text) { Object()[key] = text; }

void DataJSON::AppendObject(const std::string& text) {
    if (!value.is_array()) value = json::array();
    value.push_back(Read(text));
}

bool DataJSON::Empty() { return value.empty(); }

std::string DataJSON::GetElement(int index) {
    if (!value.is_array() || index < 0 || index >= static_cast<int>(value.size())) return "null";
    return value[static_cast<size_t>(index)].dump(-1, ' ', false, json::error_handler_t::replace);
}

int DataJSON::Size() { return value.is_array() ? static_cast<int>(value.size()) : 0; }

std::string DataJSON::GetString(const std::string& key) {
    if (!value.is_object()) return "";
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

bool DataJSON::GetBool(const std::string& key) {
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

void DataJSON::LoadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    Parse(text.str());
}

void DataJSON::SaveFile(const std::string& path) {
    // Replaced whole or not at all; a write that failed must not pass as done.
    if (const std::error_code error = AtomicFile::Write(path, Dump()))
        throw std::system_error(error, "Cannot write " + path);
}
