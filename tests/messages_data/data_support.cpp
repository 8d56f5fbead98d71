// Byte literals and the python oracle of the data-message tests.
#include "data_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zel::test {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    static const char* digits = "0123456789ABCDEF";
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        if(i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::vector<std::uint8_t> bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string token;
    while(in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

std::string runPython(const std::string& script, const std::string& input) {
    char scriptPath[] = "/tmp/zel_oracle_XXXXXX.py";
    const int scriptFd = mkstemps(scriptPath, 3);
    char inputPath[] = "/tmp/zel_oracle_in_XXXXXX";
    const int inputFd = mkstemp(inputPath);
    if(scriptFd < 0 || inputFd < 0) {
        ADD_FAILURE() << "cannot create oracle files";
        return {};
    }
    close(scriptFd);
    close(inputFd);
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
