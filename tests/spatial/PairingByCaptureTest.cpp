// The bounds of the pairing engine: each input holds at most so many messages and so many bytes
// while it waits for partners, the newest always kept. The capture times the test stamps are the
// oracle for which messages are still held: only those pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <ostream>
#include <vector>

#include "pipeline/node/host/pairing/PairingByCapture.hpp"

namespace {

using zel::impl::PairingBounds;
using Pairing = zel::impl::PairingByCapture<int, int>;

// Captures 100 ms apart; a message is its capture number.
Pairing::Duration captureTime(int capture) {
    return std::chrono::milliseconds(1000 + 100 * capture);
}

// One arrival on the first input (with its size) or on the second.
struct Arrival {
    bool first;
    int capture;
    std::size_t bytes;
};

Arrival f(int capture, std::size_t bytes = 0) {
    return {true, capture, bytes};
}
Arrival s(int capture) {
    return {false, capture, 0};
}

struct Case {
    const char* why;
    PairingBounds firstBounds;
    PairingBounds secondBounds;
    std::vector<Arrival> arrivals;
    std::vector<int> paired;  // the captures that pair, in order
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

class PairingByCaptureBounds : public ::testing::TestWithParam<Case> {};

TEST_P(PairingByCaptureBounds, OnlyWhatIsHeldPairs) {
    const auto& c = GetParam();
    Pairing pairing(c.firstBounds, c.secondBounds, {});
    std::vector<int> paired;
    for(const auto& a : c.arrivals) {
        if(a.first) {
            pairing.holdFirst(a.capture, captureTime(a.capture), a.bytes);
        } else {
            pairing.holdSecond(a.capture, captureTime(a.capture), 0);
        }
        while(const auto pair = pairing.next()) {
            ASSERT_EQ(pair->first, pair->second) << "captures " << pair->first << " and " << pair->second << " paired";
            paired.push_back(pair->first);
        }
    }
    EXPECT_EQ(paired, c.paired);
}

const Case Cases[] = {
    {"at most three held: the two oldest are let go", {3}, {10}, {f(0), f(1), f(2), f(3), f(4), s(0), s(1), s(2), s(3), s(4)}, {2, 3, 4}},
    {"the second input is bounded on its own", {10}, {2}, {s(0), s(1), s(2), f(0), f(1), f(2)}, {1, 2}},
    {"beyond the bytes bound the oldest go until the rest fits", {10, 100}, {10}, {f(0, 40), f(1, 40), f(2, 40), s(0), s(1), s(2)}, {1, 2}},
    {"one message larger than the bound is held alone", {10, 100}, {10}, {f(0, 40), f(1, 150), s(0), s(1)}, {1}},
    // Were the bytes of paired messages still counted, the second round would find the bound full
    // and let capture 2 go.
    {"the bytes of paired messages are freed", {10, 100}, {10}, {f(0, 40), f(1, 40), s(0), s(1), f(2, 40), f(3, 40), s(2), s(3)}, {0, 1, 2, 3}},
    {"the bytes of messages let go unpaired are freed", {10, 100}, {10}, {f(0, 70), s(1), f(1, 40), f(2, 40), f(3, 40), s(2), s(3)}, {1, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(Bounds, PairingByCaptureBounds, ::testing::ValuesIn(Cases));

}  // namespace
