#pragma once

#include <memory>
#include <string>

#include "export.h"

// The one document type: replies, device descriptions, platforms, settings.
// An object of text keys (and the boolean "enabled"), or an array of elements.
class KELVORA_API DataInterface {
public:
    virtual ~DataInterface() = default;

    virtual void Parse(const std::string& text) = 0;
    virtual std::string Dump() = 0;
    virtual void AppendValue(const std::string& value) = 0;
    virtual void Set(const std::string& key, bool value) = 0;
    virtual void Set(const std::string& key, const char* value) = 0;
    virtual void Set(const std::string& key, const std::string& value) = 0;
    virtual void AppendObject(const std::string& json) = 0;
    virtual bool Empty() = 0;
    virtual std::string GetElement(int index) = 0;
    virtual int Size() = 0;
    virtual std::string GetString(const std::string& key) = 0;
    virtual bool GetBool(const std::string& key) = 0;
    virtual void LoadFile(const std::string& path) = 0;
    virtual void SaveFile(const std::string& path) = 0;

    // A new, empty document. Defined by the program that loads the core
    // library, which binds it to the document implementation.
    static std::shared_ptr<DataInterface> GetInstance();

    static std::string WrongDevice();
    static std::string WrongCommand();
};

// A dumped reply with "return" and "status".
KELVORA_API std::string Reply(const std::string& code, const std::string& status);
KELVORA_API std::string OkReply();
// A failed program: "return" the code in decimal, "status" the program word,
// " - " and the system's text for the code.
KELVORA_API std::string FailureReply(int code, const std::string& program);
// True when a dumped reply says "return" "0".
KELVORA_API bool ReplySucceeded(const std::string& reply);
