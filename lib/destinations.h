#pragma once

#include <string>

#include "export.h"

// Where the appliance keeps its recordings, settings and saved platforms.
// The directory paths end in "/": names are joined by plain concatenation.
KELVORA_API extern std::string TRACE_DESTINATION;
KELVORA_API extern std::string SETTINGS_DESTINATION;
KELVORA_API extern std::string PLATFORM_DESTINATION;
