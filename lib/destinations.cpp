/*
 * Non-const globals: assigning one moves every path built from it afterwards.
 */
#include "destinations.h"

std::string TRACE_DESTINATION = "/var/kelvora/trace/";
std::string SETTINGS_DESTINATION = "/var/kelvora/settings";
std::string PLATFORM_DESTINATION = "/var/kelvora/platform/";
