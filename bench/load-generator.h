#pragma once

#include <chrono>
#include <string>

// Keep-alive HTTP load over loopback: `clients` connections, each with one
// request outstanding at a time, spread over a few threads. Eight
// connections share one source address (127.0.0.2, .3, ...), as browsers
// of several users would, so that no per-client limit is met.
struct LoadResult {
    double requests_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long requests = 0;
    long errors = 0;  // connections refused, dropped or answered with another status
};

LoadResult RunLoad(unsigned short port, const std::string& path, int clients, std::chrono::milliseconds duration);
