#include "data-interface.h"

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
