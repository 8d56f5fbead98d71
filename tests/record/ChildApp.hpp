// Starting the record tests' applications as processes of their own, with exactly the environment
// given (each run reads ZELVIO_RECORD and ZELVIO_REPLAY afresh), and waiting for their end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/Wait.hpp"

extern char** environ;

namespace zel {
namespace test {

/// This process's environment without the variables named in `drop` (each given as "NAME=").
inline std::vector<std::string> environmentWithout(const std::vector<std::string>& drop) {
    std::vector<std::string> environment;
    for(char** e = environ; *e != nullptr; ++e) {
        const std::string variable = *e;
        bool dropped = false;
        for(const auto& prefix : drop) dropped = dropped || variable.rfind(prefix, 0) == 0;
        if(!dropped) environment.push_back(variable);
    }
    return environment;
}

/// Starts `program` with `arguments` and exactly `environment`; standard output and error go to
/// `log`. With `user`, the child runs as that user and group id (the test runs as root).
inline pid_t spawnApp(std::string program,
                      std::vector<std::string> arguments,
                      std::vector<std::string> environment,
                      const std::filesystem::path& log,
                      std::optional<uid_t> user = std::nullopt) {
    // Everything the child needs is made before the fork: after it only exec-safe calls.
    std::vector<char*> envp;
    for(auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data()};
    for(auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string logPath = log.string();
    const pid_t pid = ::fork();
    if(pid == 0) {
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if(fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        if(user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(125);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

/// The wait status of the child, or -1 when it did not end within `timeout` (it is then killed).
inline int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, std::chrono::milliseconds(20));
    if(!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

}  // namespace test
}  // namespace zel
