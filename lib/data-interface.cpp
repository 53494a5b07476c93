/*
 * Builds the dumped replies that requests answer with, each on a fresh document from GetInstance.
 * Codes 1 and 2 stand for a wrong device or command, 0 for OK, and a failed program's errno value
 * for its failure; ReplySucceeded parses one back.
 */
#include "data-interface.h"

#include <system_error>

std::string DataInterface::WrongDevice() {
    auto document = GetInstance();
    document->Set("return", "1");
    document->Set("status", "Device not found !");
    return document->Dump();
}

std::string DataInterface::WrongCommand() {
    auto document = GetInstance();
    document->Set("return", "2");
    document->Set("status", "Wrong command !");
    return document->Dump();
}

std::string Reply(const std::string& code, const std::string& status) {
    auto document = DataInterface::GetInstance();
    document->Set("return", code);
    document->Set("status", status);
    return document->Dump();
}

std::string OkReply() { return Reply("0", "OK"); }

std::string FailureReply(int code, const std::string& program) {
    // generic_category gives strerror's text without its shared buffer.
    return Reply(std::to_string(code), program + " - " + std::generic_category().message(code));
}

bool ReplySucceeded(const std::string& reply) {
    auto document = DataInterface::GetInstance();
    document->Parse(reply);
    // Compared as text, so a "return" of "00" or " 0" does not count as success.
    return document->GetString("return") == "0";
}
