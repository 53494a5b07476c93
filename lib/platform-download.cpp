#include "platform.h"

// Placeholder until download archives are written.
std::string Platform::PrepareDownload(const std::string&) { return DataInterface::WrongCommand(); }
