#pragma once

// Marks the library's interface; the build hides everything else.
#define HTTPSERVER_API __attribute__((visibility("default")))
