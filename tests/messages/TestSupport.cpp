// Helpers shared by the message tests.
#include "TestSupport.hpp"

#include <cstdio>
#include <sstream>

namespace zel::test {

std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    // Holds two hex digits and the terminator.
    char buf[4];
    for(std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof(buf), "%02X", data[i]);
        // Separators go before each byte but the first, so no space trails and strings compare
        // exactly.
        if(i) out += ' ';
        out += buf;
    }
    return out;
}

// Tokens are split at whitespace; one that is not hex makes std::stoul throw.
std::vector<std::uint8_t> bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string token;
    while(in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

}  // namespace zel::test
