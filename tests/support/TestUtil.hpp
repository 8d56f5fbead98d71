// Small helpers many test programs share: byte literals, hex dumps and the text of a thrown error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

/// "B9 04 00" style dump, upper case, single spaces.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buffer[4];
    for(std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof(buffer), "%02X", bytes[i]);
        if(i) out += ' ';
        out += buffer;
    }
    return out;
}

/// Parses "B9 04 00" style text.
inline std::vector<std::uint8_t> bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string token;
    while(in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

/// What errorOf gives when the call returns normally.
inline constexpr const char* NoError = "<no error>";

/// The message of the E that `call` throws, or NoError when it throws nothing. Anything thrown
/// that is not an E passes through, so a case that fails the wrong way fails the test.
template <typename E = std::exception, typename F>
std::string errorOf(F&& call) {
    try {
        std::forward<F>(call)();
    } catch(const E& e) {
        return e.what();
    }
    return NoError;
}

}  // namespace zel::test
