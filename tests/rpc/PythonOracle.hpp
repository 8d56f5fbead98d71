// Runs Debian's python3 and jq as independent readers and writers of wire formats.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Oracle.hpp"

namespace zel {
namespace test {

/// Runs `program` (a fixed command line of the test) with `argument` written to a file whose path
/// is appended, and `input` on standard input; returns standard output. Throws when the tool fails,
/// so a broken oracle never passes silently.
inline std::string runTool(const std::string& program, const std::string& argument, const std::string& input) {
    const ScratchDir scratch;
    return checkedOutput(program + " '" + scratch.write("argument", argument) + "'", input);
}

/// Debian's python3 running `script`.
inline std::string runPython(const std::string& script, const std::string& input = {}) {
    return runPythonScript(script, input);
}

/// jq with the filter `filter` over the JSON text `input`, compact output.
inline std::string runJq(const std::string& filter, const std::string& input) {
    return runTool("jq -c --from-file", filter, input);
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for(auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::string digits;
    for(char c : text)
        if(std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    std::vector<std::uint8_t> bytes;
    for(std::size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace test
}  // namespace zel
