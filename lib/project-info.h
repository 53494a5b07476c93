#pragma once

#include <string>

#include "export.h"

// Appliance-wide commands: version, restart, power-off.
class KELVORA_API ProjectInfo {
public:
    static std::string GetInfo();
    static std::string Reboot();
    static std::string Shutdown();
};
