// The python oracle of the data-message tests.
#include "data_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zel::test {

// Runs a python script as a numeric reference: script and input go to two temporary files, a shell
// starts the interpreter with the second as stdin, and its printed bytes come back as a string.
// Failures are recorded with gtest and do not throw, so a caller can receive empty or partial
// output.
std::string runPython(const std::string& script, const std::string& input) {
    char scriptPath[] = "/tmp/zel_oracle_XXXXXX.py";
    // The 3 is the length of ".py", which mkstemps keeps behind the six characters it replaces.
    const int scriptFd = mkstemps(scriptPath, 3);
    char inputPath[] = "/tmp/zel_oracle_in_XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if(scriptFd < 0 || inputFd < 0) {
        ADD_FAILURE() << "cannot create oracle files";
        return {};
    }
    close(scriptFd);
    close(inputFd);
    // Each stream is a temporary that closes at the end of its statement, so both files are fully
    // written before python starts.
    std::ofstream(scriptPath) << script;
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string command = std::string("/usr/bin/python3 ") + scriptPath + " < " + inputPath;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if(pipe != nullptr) {
        std::array<char, 65536> chunk{};
        std::size_t n = 0;
        while((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << "python oracle failed";
    } else {
        ADD_FAILURE() << "cannot start /usr/bin/python3";
    }
    std::remove(scriptPath);
    std::remove(inputPath);
    return output;
}

}  // namespace zel::test
