// Base64 of RFC 4648 section 4, padded, for byte-array parameter values.
#include "zelvio/visualizer/Base64.hpp"

#include <array>
#include <stdexcept>

namespace zel::foxglove {

namespace {

// Turns bytes into base64 text and back, both directions resting on this one alphabet. Encoding
// indexes it with six bits at a time; decoding uses a 256-entry reverse table computed from it at
// compile time. Three bytes correspond to four digits, and a shorter last group is filled up with
// "=".
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks lie above 63, the largest digit value, so neither can be mistaken for a decoded
// digit.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPadding = 0xFE;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for(auto& entry : table) entry = kInvalid;
    for(std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table[static_cast<unsigned char>('=')] = kPadding;
    return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view input) {
    const std::size_t n = input.size();
    std::string out;
    // Rounds up to whole groups: 4 bytes give 4 * (6 / 3) = 8 characters.
    out.reserve(4 * ((n + 2) / 3));
    // Through unsigned char, because a negative char would widen with its upper bits set and spoil
    // the neighbouring bytes.
    const auto byteAt = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])); };
    std::size_t i = 0;
    for(; i + 3 <= n; i += 3) {
        const std::uint32_t bits = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        out += kAlphabet[bits >> 18 & 0x3F];
        out += kAlphabet[bits >> 12 & 0x3F];
        out += kAlphabet[bits >> 6 & 0x3F];
        out += kAlphabet[bits & 0x3F];
    }
    // One byte left fills two digits, the second padded with zero bits: "M" (0x4D) gives 19 and
    // 16, so "TQ==".
    if(n - i == 1) {
        const std::uint32_t bits = byteAt(i) << 16;
        out += kAlphabet[bits >> 18 & 0x3F];
        out += kAlphabet[bits >> 12 & 0x3F];
        out += "==";
    } else if(n - i == 2) {
        const std::uint32_t bits = byteAt(i) << 16 | byteAt(i + 1) << 8;
        out += kAlphabet[bits >> 18 & 0x3F];
        out += kAlphabet[bits >> 12 & 0x3F];
        out += kAlphabet[bits >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64Decode(const std::string& input) {
    const std::size_t n = input.size();
    // Whole groups only; with the empty case returned next, this also keeps input[n - 2] in range.
    if(n % 4 != 0) throw std::runtime_error("Invalid base64 length!");
    std::vector<std::uint8_t> out;
    if(n == 0) return out;
    std::size_t size = n / 4 * 3;
    if(input[n - 1] == '=') --size;
    if(input[n - 2] == '=') --size;
    out.reserve(size);

    std::uint32_t bits = 0;
    for(std::size_t i = 0; i < n; ++i) {
        const std::uint8_t value = kDecodeTable[static_cast<unsigned char>(input[i])];
        if(value == kInvalid) throw std::runtime_error("Invalid character in base64!");
        if(value == kPadding) {
            // "=" may only stand in the last two places of the text; it ends the decoding there.
            if(i == n - 1) {
                // Three digits hold 18 bits: two bytes and two spare low bits, which are dropped.
                // "TWE=" gives 0x4D and 0x61.
                out.push_back(static_cast<std::uint8_t>(bits >> 10));
                out.push_back(static_cast<std::uint8_t>(bits >> 2));
                return out;
            }
            if(i == n - 2) {
                // Two digits hold 12 bits, one byte above four spare ones.
                out.push_back(static_cast<std::uint8_t>(bits >> 4));
                return out;
            }
            throw std::runtime_error("Invalid padding in base64!");
        }
        bits = bits << 6 | value;
        if(i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
        }
    }
    return out;
}

}  // namespace zel::foxglove
