// Runs a short script under Debian's python3 (with python3-numpy) as an independent oracle: the
// script reads raw bytes from the file named by argv[1] and prints its answer on stdout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/Oracle.hpp"

namespace zel {
namespace test {

/// Debian's python3 running `script`, which reads `input` from the file named by its first argument.
/// Throws when the script fails.
inline std::string runPython(const std::string& script, const std::vector<std::uint8_t>& input = {}) {
    const ScratchDir scratch;
    return runPythonScript(script, {}, "'" + scratch.write("input.bin", input) + "'");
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
