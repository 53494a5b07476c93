#pragma once

// Marks what the core library and the plug-ins export; the build hides the rest.
#define KELVORA_API __attribute__((visibility("default")))
