// Runs a short script under Debian's own python3 as an independent reader/writer of wire formats.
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

/// Runs `script` with `input` on standard input and returns its standard output; throws when the
/// interpreter fails, so a broken oracle never passes silently.
inline std::string runPython(const std::string& script, const std::string& input = {}) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto stem = "zel_oracle_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&script));
    const auto scriptPath = dir / (stem + ".py");
    const auto inputPath = dir / (stem + ".in");
    std::ofstream(scriptPath) << script;
    std::ofstream(inputPath, std::ios::binary) << input;
    const std::string command = "/usr/bin/python3 '" + scriptPath.string() + "' < '" + inputPath.string() + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if(pipe == nullptr) throw std::runtime_error("cannot start python3");
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    std::filesystem::remove(scriptPath);
    std::filesystem::remove(inputPath);
    if(status != 0) throw std::runtime_error("python3 oracle failed: " + command);
    return output;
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
