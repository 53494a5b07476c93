#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "data-interface.h"

#define KELVORA_DATA_JSON_API __attribute__((visibility("default")))

// JSON implementation of the document: one nlohmann value, null when new.
// Bad input never throws: invalid text or a missing file leaves the
// document empty, and a key of another kind reads as empty.
class KELVORA_DATA_JSON_API DataJSON : public DataInterface {
public:
    void Parse(const std::string& text) override;
    std::string Dump() override;
    void AppendValue(const std::string& value) override;
    void Set(const std::string& key, bool value) override;
    void Set(const std::string& key, const char* value) override;
    void Set(const std::string& key, const std::string& value) override;
    void AppendObject(const std::string& json) override;
    bool Empty() override;
    std::string GetElement(int index) override;
    int Size() override;
    std::string GetString(const std::string& key) override;
    bool GetBool(const std::string& key) override;
    void LoadFile(const std::string& path) override;
    // Replaces the file whole; std::system_error when it cannot be written.
    void SaveFile(const std::string& path) override;

private:
    nlohmann::json& Object();

    nlohmann::json value;
};
