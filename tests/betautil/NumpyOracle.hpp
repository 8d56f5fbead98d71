// Runs a short script under Debian's python3 (with python3-numpy) as an independent oracle: the
// script reads raw bytes from the file named by argv[1] and prints its answer on stdout.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zel {
namespace test {

inline std::string runPython(const std::string& script, const std::vector<std::uint8_t>& input = {}) {
    char directory[] = "/tmp/betautil-XXXXXX";
    if(::mkdtemp(directory) == nullptr) return "mkdtemp failed";
    const std::string base(directory);
    std::ofstream(base + "/script.py") << script;
    std::ofstream(base + "/input.bin", std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    const std::string command = "/usr/bin/python3 " + base + "/script.py " + base + "/input.bin 2>&1";
    std::string output;
    if(FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t got = 0;
        while((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
        ::pclose(pipe);
    }
    std::remove((base + "/script.py").c_str());
    std::remove((base + "/input.bin").c_str());
    ::rmdir(directory);
    return output;
}

/// Parses the whitespace-separated hexadecimal words that the scripts print (float bit patterns).
inline std::vector<std::uint32_t> parseHexWords(const std::string& text) {
    std::vector<std::uint32_t> words;
    std::size_t position = 0;
    while(position < text.size()) {
        std::size_t used = 0;
        try {
            words.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(position), &used, 16)));
        } catch(const std::exception&) {
            break;
        }
        position += used;
    }
    return words;
}

}  // namespace test
}  // namespace zel
