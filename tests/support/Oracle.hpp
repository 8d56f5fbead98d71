// Runs the independent tools the tests check against (Debian's python3, jq, curl) and collects what
// they print.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zel::test {

/// A fresh folder under /tmp named `prefix`-XXXXXX, removed with everything in it when the owner
/// goes, also when an assertion ends the test early.
class ScratchDir {
   public:
    explicit ScratchDir(const std::string& prefix = "zel-oracle") {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if(::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    /// Writes `bytes` to the file `name` in the folder and returns its path.
    template <typename Bytes>
    std::string write(const std::string& name, const Bytes& bytes) const {
        const auto path = path_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    const std::filesystem::path& path() const {
        return path_;
    }

   private:
    std::filesystem::path path_;
};

/// How a tool ended and what it wrote to standard output.
struct ToolRun {
    int exitCode = -1;
    std::string output;
    bool ok() const {
        return exitCode == 0;
    }
};

/// Runs `command` with the shell, `input` on its standard input.
inline ToolRun runCommand(const std::string& command, const std::string& input = {}) {
    const ScratchDir scratch;
    const auto inputPath = scratch.write("stdin", input);
    ToolRun run;
    FILE* pipe = ::popen(("(" + command + ") < '" + inputPath + "'").c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start: " + command);
    char chunk[65536];
    for(std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// What `command` wrote to standard output and its exit code (0 when it succeeded), for checks that
/// look at both.
inline std::pair<std::string, int> runShell(const std::string& command) {
    auto run = runCommand(command);
    return {std::move(run.output), run.exitCode};
}

/// Standard output of `command`; throws std::runtime_error with the command and its output when it
/// fails, so a broken oracle never passes silently.
inline std::string checkedOutput(const std::string& command, const std::string& input = {}) {
    auto run = runCommand(command, input);
    if(!run.ok()) throw std::runtime_error("oracle failed (exit " + std::to_string(run.exitCode) + "): " + command + "\n" + run.output);
    return std::move(run.output);
}

/// Debian's python3 running `script` with `arguments` after it and `input` on standard input;
/// its standard error goes to the test's. Throws when the script fails.
inline std::string runPythonScript(const std::string& script, const std::string& input = {}, const std::string& arguments = {}) {
    const ScratchDir scratch;
    const auto path = scratch.write("script.py", script);
    return checkedOutput("/usr/bin/python3 '" + path + "' " + arguments, input);
}

}  // namespace zel::test
