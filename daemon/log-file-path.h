#pragma once

#include <string>

// The daemon's own log: "/var/log/kelvora/" and the local start time.
std::string LogFilePath();
