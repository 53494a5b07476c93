#include "platform.h"

// Placeholder until saved platforms are written.
std::string Platform::Save(const std::string&) { return DataInterface::WrongCommand(); }
std::string Platform::Load(const std::string&) { return DataInterface::WrongCommand(); }
std::string Platform::Get(const std::string&) { return DataInterface::WrongCommand(); }
std::string Platform::Remove(const std::string&) { return DataInterface::WrongCommand(); }
std::string Platform::List() { return DataInterface::WrongCommand(); }
