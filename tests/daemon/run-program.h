#pragma once

#include <string>
#include <vector>

namespace kelvora::test {

struct ProgramResult {
    int status = -1;     // exit code, or 128 + signal
    std::string output;  // standard output
};

// Runs a program found on PATH to its end, standard error passed through.
ProgramResult RunProgram(const std::vector<std::string>& argv);

}  // namespace kelvora::test
