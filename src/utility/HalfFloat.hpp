// Half-precision (binary16) values to floats and back: the one conversion that every reader and
// writer of half-precision tensors and maps in the library goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel {
namespace utility {

/// The float of one binary16 pattern, exact for every pattern: a subnormal becomes a normal float,
/// an infinity stays one, and a NaN keeps its sign and payload with its quiet bit set (as the
/// processor's own conversion gives it). Without branches, so that a loop over a tensor vectorises:
/// normal values rescale their exponent with one multiply, subnormal ones go through a magic-number
/// subtraction, and a mask picks one.
inline float halfToFloat(std::uint16_t half) {
    const auto bitsFloat = [](std::uint32_t bits) {
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    };
    const auto floatBits = [](float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    };
    const std::uint32_t w = static_cast<std::uint32_t>(half) << 16;
    const std::uint32_t sign = w & 0x80000000U;
    const std::uint32_t twoW = w + w;
    const float normal = bitsFloat((twoW >> 4) + 0x70000000U) * 0x1.0p-112f;
    const float subnormal = bitsFloat((twoW >> 17) | 0x3F000000U) - 0.5f;
    const std::uint32_t isSubnormal = 0U - static_cast<std::uint32_t>(twoW < 0x08000000U);
    const std::uint32_t magnitude = (floatBits(subnormal) & isSubnormal) | (floatBits(normal) & ~isSubnormal);
    return bitsFloat(sign | magnitude);
}

/// `count` little-endian halves stored from `halves` (at any alignment) into `out`, with the
/// processor's half-float instructions where it has them and halfToFloat elsewhere: the same bits
/// either way.
void halvesToFloats(const std::uint8_t* halves, std::size_t count, float* out);

/// halvesToFloats through halfToFloat alone: the path of a processor without the instructions.
void halvesToFloatsPortable(const std::uint8_t* halves, std::size_t count, float* out);

/// The nearest binary16 of a float, ties to even; beyond the largest half an infinity, and a NaN
/// becomes the quiet NaN of its sign (0x7E00 or 0xFE00).
std::uint16_t floatToHalf(float value);

}  // namespace utility
}  // namespace zel
