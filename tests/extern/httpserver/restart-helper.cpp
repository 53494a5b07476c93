// Stands in for a daemon with a running capture: serves on the port given
// as its argument, starts a long-running child, prints the child's pid and
// waits to be killed.

#include <spawn.h>
#include <unistd.h>

#include <httpserver.hpp>
#include <iostream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    httpserver::webserver server{httpserver::create_webserver(static_cast<uint16_t>(std::stoi(argv[1])))};
    server.start(false);
    char* child_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "sleep", nullptr, nullptr, child_argv, environ) != 0) return 1;
    std::cout << child << std::endl;
    for (;;) pause();
}
