// Version-7 UUIDs from the wall clock and one process-wide random engine.
#include "zelvio/utility/Uuid.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace zel {
namespace utility {
namespace {

// Makes the 36-character text of a UUID from the current millisecond and random bits. The random
// bytes come from one engine that all threads share: it is seeded once, on the first call, and
// read only under its mutex. Clock reading and formatting work on locals and need no lock.
struct RandomState {
    RandomState() {
        std::random_device device;
        engine.seed(device());
    }
    std::mutex mutex;
    std::mt19937_64 engine;
    std::uniform_int_distribution<int> byte{0, 255};
};

RandomState& randomState() {
    static RandomState state;
    return state;
}

}  // namespace

std::string generateUuidV7() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 1000000);

    std::array<std::uint8_t, 16> bytes{};
    // Highest byte first, so text from a later millisecond sorts after earlier text; within one
    // millisecond the order is random.
    for(int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
    {
        // The engine is shared by every thread; its draws must not interleave.
        auto& state = randomState();
        std::lock_guard<std::mutex> lock(state.mutex);
        for(std::size_t i = 6; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(state.byte(state.engine));
    }
    // Version and variant overwrite random bits, so this must follow the draws: 0xC5 becomes 0x75
    // here and would become 0x85 in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x70);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for(std::size_t i = 0; i < 16; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
        if(i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

}  // namespace utility
}  // namespace zel
