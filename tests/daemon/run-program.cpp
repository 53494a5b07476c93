/*
 * Runs a program by fork and execvp and collects everything it writes to standard output through a
 * close-on-exec pipe. It then reaps the child and reports its exit code, or 128 plus the signal
 * that killed it.
 */
#include "run-program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kelvora::test {

ProgramResult RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp fails, so a program that cannot be started shows as status 127
        // with no output.
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the child exits; with it
    // left open the loop would never end.
    close(fds[1]);
    ProgramResult result;
    char chunk[65536];
    ssize_t n;
    // A read interrupted by a signal (EINTR) keeps the loop going without appending anything; any
    // other error or end of file stops it.
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) result.output.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace kelvora::test
