// Small helpers shared by the core tests: a temporary folder and a shell command's output.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "zelvio/utility/Platform.hpp"

namespace zel {
namespace test {

/// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
   public:
    TempDir() : path_(platform::getTempPath()) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

   private:
    std::filesystem::path path_;
};

/// Standard output of a shell command; throws when it cannot be run.
inline std::string runCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[4096];
    std::size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

}  // namespace test
}  // namespace zel
