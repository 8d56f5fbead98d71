// Half-precision conversion: the portable widening, the processor's own where it has one, and the
// rounding narrowing.
#include "utility/HalfFloat.hpp"

#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zel {
namespace utility {
namespace {

std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bitsFloat(std::uint32_t bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint16_t halfAt(const std::uint8_t* halves, std::size_t index) {
    std::uint16_t half = 0;
    std::memcpy(&half, halves + index * sizeof half, sizeof half);
    return half;
}

#if defined(__x86_64__)
// Asked of the processor itself, the same way under every compiler: F16C and AVX, and the system
// saving the 256-bit registers.
bool processorConvertsHalves() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if(__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if((c & bit_F16C) == 0 || (c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6u) == 0x6u;
}

__attribute__((target("avx,f16c"))) __m256 eightHalvesAt(const std::uint8_t* halves, std::size_t index) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves + index * 2)));
}

// Eight halves per instruction, whose result equals halfToFloat's for every pattern. The stores in
// the loop are aligned to 32 bytes: into an output aligned to 16 bytes only (as a large allocation
// is), every other 256-bit store crossed a cache line, and on processors that pay for such a split
// the conversion took half as long again. The first and the last eight go in unaligned stores that
// overlap the aligned ones, so no element is left to the single conversion once there are eight.
__attribute__((target("avx,f16c"))) void halvesToFloatsF16c(const std::uint8_t* halves, std::size_t count, float* out) {
    constexpr std::size_t Lanes = 8;
    if(count < Lanes) {
        for(std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(halfAt(halves, i));
        return;
    }
    _mm256_storeu_ps(out, eightHalvesAt(halves, 0));
    // A float is aligned to 4 bytes, so out + i lies on a 32-byte boundary from here on (1 to 8).
    std::size_t i = Lanes - (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) % Lanes;
    // Four stores a pass: a loop of one conversion and one store runs at the speed of its branch,
    // and where the loop's few bytes straddle a 32-byte boundary of the code (which the layout of
    // the library decides) a pass costs a cycle more.
    for(; i + 4 * Lanes <= count; i += 4 * Lanes) {
        _mm256_store_ps(out + i, eightHalvesAt(halves, i));
        _mm256_store_ps(out + i + Lanes, eightHalvesAt(halves, i + Lanes));
        _mm256_store_ps(out + i + 2 * Lanes, eightHalvesAt(halves, i + 2 * Lanes));
        _mm256_store_ps(out + i + 3 * Lanes, eightHalvesAt(halves, i + 3 * Lanes));
    }
    for(; i + Lanes <= count; i += Lanes) _mm256_store_ps(out + i, eightHalvesAt(halves, i));
    if(i < count) _mm256_storeu_ps(out + count - Lanes, eightHalvesAt(halves, count - Lanes));
}
#endif

}  // namespace

void halvesToFloatsPortable(const std::uint8_t* halves, std::size_t count, float* out) {
    for(std::size_t i = 0; i < count; ++i) out[i] = halfToFloat(halfAt(halves, i));
}

void halvesToFloats(const std::uint8_t* halves, std::size_t count, float* out) {
#if defined(__x86_64__)
    static const bool hasF16c = processorConvertsHalves();
    if(hasF16c) return halvesToFloatsF16c(halves, count, out);
#endif
    halvesToFloatsPortable(halves, count, out);
}

std::uint16_t floatToHalf(float value) {
    const std::uint32_t w = floatBits(value);
    const std::uint32_t shl1 = w + w;
    const std::uint32_t sign = w & 0x80000000U;
    float base = (std::abs(value) * bitsFloat(0x77800000U)) * bitsFloat(0x08800000U);
    std::uint32_t bias = shl1 & 0xFF000000U;
    if(bias < 0x71000000U) bias = 0x71000000U;
    // The float addition rounds the mantissa to the 10 bits of binary16.
    base = bitsFloat((bias >> 1) + 0x07800000U) + base;
    const std::uint32_t b = floatBits(base);
    std::uint32_t magnitude = ((b >> 13) & 0x7C00U) + (b & 0x0FFFU);
    if(shl1 > 0xFF000000U) magnitude = 0x7E00U;
    return static_cast<std::uint16_t>((sign >> 16) | magnitude);
}

}  // namespace utility
}  // namespace zel
