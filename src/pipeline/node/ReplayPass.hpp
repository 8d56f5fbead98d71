// What one pass through a recorded stream spans, measured over its recorded messages, so that the
// next pass of a looped replay starts after every time of this one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace node {

/// The numbers and the time one pass takes, from its first message to the next pass's first.
struct PassSpan {
    std::int64_t sequences = 0;
    std::chrono::nanoseconds duration{0};
};

/// Takes a pass's recorded messages in their order, before the replay clock rewrites them. A pass
/// lasts from its earliest time to its latest, the times of the reports an IMU message carries
/// included (a batch's first reports are older than the message carrying them), and one interval
/// more: the next pass's first times then come after every time of this pass.
class PassMeter {
   public:
    void add(const Buffer& message);

    /// Empty before any message. The interval is that of the pass's last two messages, in whole
    /// milliseconds; `fallbackIntervalMs` where there is no positive one (a single message, or two
    /// last messages of the same time).
    std::optional<PassSpan> span(std::int64_t fallbackIntervalMs) const;

   private:
    void widen(Buffer::SteadyTimePoint time);

    std::size_t count_ = 0;
    std::int64_t firstSequence_ = 0;
    std::int64_t lastSequence_ = 0;
    Buffer::SteadyTimePoint previousTime_{};
    Buffer::SteadyTimePoint lastTime_{};
    Buffer::SteadyTimePoint earliest_{};
    Buffer::SteadyTimePoint latest_{};
};

}  // namespace node
}  // namespace zel
