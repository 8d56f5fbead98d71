// Runs Debian's python3 and jq as independent readers and writers of wire formats.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace zel {
namespace test {

/// Runs `program` (a fixed command line of the test) with `argument` written to a file whose path
/// is appended, and `input` on standard input; returns standard output. Throws when the tool fails,
/// so a broken oracle never passes silently.
inline std::string runTool(const std::string& program, const std::string& argument, const std::string& input) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto stem = "zel_oracle_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&argument));
    const auto argumentPath = dir / (stem + ".arg");
    const auto inputPath = dir / (stem + ".in");
    std::ofstream(argumentPath) << argument;
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string command = program + " '" + argumentPath.string() + "' < '" + inputPath.string() + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start python3");
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(argumentPath);
    std::filesystem::remove(inputPath);
    if(status != 0) throw std::runtime_error("oracle failed: " + command);
    return output;
}

/// Debian's python3 running `script`.
inline std::string runPython(const std::string& script, const std::string& input = {}) {
    return runTool("/usr/bin/python3", script, input);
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
