// The slots of the scene's clock that a sensor of the emulated device measures, and those it goes on
// from once it fell behind its frame rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace zel {
namespace emulator {

// The sensors of one device (the cameras, the ToF block) share one slot grid (the scene's clock),
// but each measures on a thread of its own: left to itself, a slow sensor takes whichever slot is
// due once it is done, two slow sensors seldom take the same one, and a Sync of a stereo pair on
// the device, or the fusion of a pair with the ToF frame of its capture, finds hardly a match (a
// ThreadSanitizer build renders a 1280x800 frame in about half a second, and such a pair met once
// in eight seconds). A sensor whose frame took more than two periods goes on from the multiples of the
// power of two that covers that time: sensors that fall behind by a similar time take the same
// slots, and a slower sensor's slots are among a faster one's, also across rates whose periods are
// a power of two apart. The power comes down once a frame fits in a quarter of it (one that needs
// half keeps it, so that a time about a power of two does not make it flip), and a sensor whose
// frame took two periods or less takes every slot again, as before. Only frames the sensor measured
// count: a slot it let go without work (every frame of its pool still held downstream) says nothing
// of how long a frame takes, and must not bring the stride back to one while the frames it does
// measure still take many periods.
class BehindStride {
   public:
    /// The first slot from `slot` on that the sensor takes.
    std::int64_t from(std::int64_t slot) const {
        return (slot + stride_ - 1) / stride_ * stride_;
    }

    /// Whether the sensor takes every slot (it is at most two periods behind).
    bool everySlot() const {
        return stride_ == 1;
    }

    /// Follows the time the last measured frame took, in periods.
    void took(double periods) {
        if(!(periods > 2.0)) {
            stride_ = 1;
            return;
        }
        std::int64_t cover = 1;
        while(static_cast<double>(cover) < periods && cover < MaxStride) cover *= 2;
        if(cover > stride_ || 2 * cover < stride_) stride_ = cover;
    }

   private:
    static constexpr std::int64_t MaxStride = std::int64_t{1} << 20;
    std::int64_t stride_ = 1;
};

// The slots of the scene's clock one sensor measures in turn, at a period of its own: each the one
// due now, or the first after it that the sensor's stride takes, and never one it had already.
class SensorSlots {
   public:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        std::int64_t index;
        Clock::time_point due;
    };

    SensorSlots(Clock::time_point sceneStart, double period) : sceneStart_(sceneStart), period_(period) {}

    /// The slot to measure next.
    Slot next() {
        const double now = std::chrono::duration<double>(Clock::now() - sceneStart_).count();
        const std::int64_t slot = behind_.from(std::max(next_, static_cast<std::int64_t>(std::floor(now / period_))));
        next_ = slot + 1;
        return {slot, dueOf(slot)};
    }

    /// Whether the sensor takes every slot due when it is ready, rather than striding over slots.
    bool everySlot() const {
        return behind_.everySlot();
    }

    /// The time slot `index` is due.
    Clock::time_point dueOf(std::int64_t index) const {
        return sceneStart_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(index * period_));
    }

    /// A frame was measured from `started` until now (a slot let go without work is not counted).
    void measured(Clock::time_point started) {
        took_ = Clock::now() - started;
        behind_.took(std::chrono::duration<double>(took_).count() / period_);
    }

    /// How long the last measured frame took.
    Clock::duration took() const {
        return took_;
    }

   private:
    Clock::time_point sceneStart_;
    double period_;
    std::int64_t next_ = 0;
    Clock::duration took_{};
    BehindStride behind_;
};

}  // namespace emulator
}  // namespace zel
