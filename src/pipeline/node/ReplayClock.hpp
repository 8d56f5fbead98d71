// The clock of a replay: rewrites the recorded sequence numbers and timestamps so that a looped
// recording goes on without jumps, and paces the sends by the recorded device timestamps or a rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace node {

class ReplayClock {
   public:
    using Time = Buffer::SteadyTimePoint;
    using Nanoseconds = std::chrono::nanoseconds;

    /// The interval of a pass's end when no other is known.
    static constexpr std::int64_t DefaultIntervalMs = 33;

    /// Interval of a fixed rate in ms, when a rate above 0.1 is set.
    static std::optional<std::int64_t> rateInterval(std::optional<float> fps) {
        if(!fps || !(*fps > 0.1f)) return std::nullopt;
        return static_cast<std::int64_t>(std::roundf(1000.0f / *fps));
    }

    explicit ReplayClock(std::optional<float> fps) : fps_(fps), last_(std::chrono::steady_clock::now()) {}

    /// Rewrites the message's sequence number, timestamp and device timestamp.
    void rewrite(Buffer& message) {
        const std::int64_t s = message.getSequenceNum();
        const Time t = message.getTimestamp();
        const Time d = message.getTimestampDevice();
        if(!started_) {
            s0_ = s > 0 ? s : 0;
            t0_ = t;
            sb_ = s0_;
            tb_ = t0_;
            tp_ = t;
            dp_ = d;
            interval_ = rateInterval(fps_).value_or(DefaultIntervalMs);
        }
        const std::int64_t sNew = s - s0_ + sb_;
        const Time tNew = tb_ + (t - t0_);
        const Time dNew = tNew - (t - d);
        if(started_) interval_ = std::chrono::duration_cast<std::chrono::milliseconds>(tNew - tp_).count();
        started_ = true;
        tp_ = tNew;
        sl_ = sNew;
        message.setSequenceNum(sNew);
        message.setTimestamp(tNew);
        message.setTimestampDevice(dNew);
    }

    /// Every pass takes `sequences` numbers and lasts `duration`, from its first message to the next
    /// pass's first, instead of ending one number and one interval after its own last message: the
    /// streams of one recording whose last frames differ then start each pass together.
    void setPass(std::int64_t sequences, Nanoseconds duration) {
        passSequences_ = sequences;
        passDuration_ = duration;
    }

    /// Every pass lasts `duration`, the numbers going on after the pass's last one: a stream of its
    /// own numbering (the IMU beside the cameras) keeps its times to the other streams of the
    /// recording in every pass.
    void setPassDuration(Nanoseconds duration) {
        passDuration_ = duration;
    }

    /// A new pass through a looped recording: it continues one interval after the last message, or
    /// where the pass it was given says.
    void newPass() {
        sb_ = passSequences_ > 0 ? sb_ + passSequences_ : sl_ + 1;
        if(passDuration_.count() > 0) {
            tb_ += passDuration_;
            return;
        }
        if(interval_ == 0) interval_ = rateInterval(fps_).value_or(DefaultIntervalMs);
        tb_ = tp_ + std::chrono::milliseconds(interval_);
    }

    /// Sleeps before a send: by the recorded device-timestamp distance (0 counts as 33 ms), or
    /// until `running` answers false.
    template <typename Running>
    void waitBefore(const Buffer& message, Running running) const {
        if(rateInterval(fps_)) return;
        auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(message.getTimestampDevice() - dp_).count();
        if(delta == 0) delta = DefaultIntervalMs;
        sleepUntil(last_ + std::chrono::milliseconds(delta), running);
    }

    /// Sleeps after a send: the fixed rate's interval, or 33 ms when `defaultAfter`; or until
    /// `running` answers false.
    template <typename Running>
    void waitAfter(bool defaultAfter, Running running) const {
        if(const auto interval = rateInterval(fps_)) {
            sleepUntil(last_ + std::chrono::milliseconds(*interval), running);
        } else if(defaultAfter) {
            sleepUntil(last_ + std::chrono::milliseconds(DefaultIntervalMs), running);
        }
    }

    void sent(const Buffer& message) {
        last_ = std::chrono::steady_clock::now();
        dp_ = message.getTimestampDevice();
    }

    bool paced() const {
        return !rateInterval(fps_).has_value();
    }

   private:
    // How long a wait sleeps before it asks again whether the node still runs: a recording's gap
    // (a pause of the device, a clock that jumped, a foreign file's odd times) may ask for hours,
    // and the pipeline's stop waits for the node.
    static constexpr std::chrono::milliseconds StopCheckPeriod{20};

    template <typename Running>
    static void sleepUntil(std::chrono::steady_clock::time_point until, Running& running) {
        while(running()) {
            const auto now = std::chrono::steady_clock::now();
            if(now >= until) return;
            std::this_thread::sleep_until(std::min(until, now + StopCheckPeriod));
        }
    }

    std::optional<float> fps_;
    // The numbers and the time every pass takes; 0 while none was given (plain members: an optional
    // pair here is taken by GCC's optimiser for maybe uninitialised).
    std::int64_t passSequences_ = 0;
    Nanoseconds passDuration_{0};
    bool started_ = false;
    std::int64_t s0_ = 0;
    std::int64_t sb_ = 0;
    std::int64_t sl_ = 0;
    Time t0_{};
    Time tb_{};
    Time tp_{};
    Time dp_{};
    std::int64_t interval_ = DefaultIntervalMs;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace node
}  // namespace zel
