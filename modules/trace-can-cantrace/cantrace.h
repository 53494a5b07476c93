#pragma once

// CANTrace is the ASCDump source built with KELVORA_BUILD_CANTRACE, which
// this plug-in's target also defines for the code that uses it.
#include "ascdump.h"
