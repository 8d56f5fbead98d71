// The clock of a replay: rewrites the recorded sequence numbers and timestamps so that a looped
// recording goes on without jumps, and paces the sends by the recorded device timestamps or a rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "pipeline/datatype/TimeSpan.hpp"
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

    explicit ReplayClock(std::optional<float> fps) : fps_(fps), due_(steadyNs()) {}

    /// Rewrites the message's sequence number, timestamp and device timestamp. One offset moves both
    /// times, so the recorded distance between host and device time stays; the first pass keeps its
    /// recorded values exactly. Recorded times may lie anywhere on the clock (a foreign file, a device
    /// clock that jumped): the time between two is capped and a moved time stops at the clock's end.
    void rewrite(Buffer& message) {
        const std::int64_t s = message.getSequenceNum();
        const std::int64_t t = nanosecondsOf(message.getTimestamp());
        const std::int64_t d = nanosecondsOf(message.getTimestampDevice());
        if(!started_) {
            s0_ = s > 0 ? s : 0;
            t0_ = t;
            sb_ = s0_;
            tb_ = t0_;
            tp_ = t;
            dp_ = d;
            interval_ = rateInterval(fps_).value_or(DefaultIntervalMs);
        }
        const std::int64_t timeOffset = impl::spanNs(t0_, tb_);
        const std::int64_t sNew = impl::shiftSequence(s, impl::sequenceSpan(s0_, sb_));
        const std::int64_t tNew = impl::shiftNs(t, timeOffset);
        const std::int64_t dNew = impl::shiftNs(d, timeOffset);
        if(started_) interval_ = impl::spanNs(tp_, tNew) / NsPerMs;
        started_ = true;
        tp_ = tNew;
        sl_ = sNew;
        message.setSequenceNum(sNew);
        message.setTimestamp(Time(Nanoseconds(tNew)));
        message.setTimestampDevice(Time(Nanoseconds(dNew)));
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
        sb_ = impl::shiftSequence(passSequences_ > 0 ? sb_ : sl_, passSequences_ > 0 ? passSequences_ : 1);
        if(passDuration_.count() > 0) {
            tb_ = impl::shiftNs(tb_, passDuration_.count());
            return;
        }
        if(interval_ == 0) interval_ = rateInterval(fps_).value_or(DefaultIntervalMs);
        // |interval_| is at most a capped span in whole ms, so it holds in nanoseconds.
        tb_ = impl::shiftNs(tp_, interval_ * NsPerMs);
    }

    /// Sleeps before a send until the message is due: the previous message's due time plus the
    /// recorded device-timestamp distance between the two, to the nanosecond (equal times count as
    /// 33 ms, the first message is due 33 ms after the start), or until `running` answers false.
    /// Due times follow the recording, not the sends: a send that was late (a slow decode, a reader
    /// that held the queue) is made up by the next ones instead of delaying every later one.
    template <typename Running>
    void waitBefore(const Buffer& message, Running running) {
        if(rateInterval(fps_)) return;
        auto delta = impl::spanNs(dp_, nanosecondsOf(message.getTimestampDevice()));
        if(delta == 0) delta = DefaultIntervalMs * NsPerMs;
        scheduleAndSleep(delta, running);
    }

    /// Sleeps after a send until the next message is due at the fixed rate's interval, or 33 ms when
    /// `defaultAfter`; or until `running` answers false.
    template <typename Running>
    void waitAfter(bool defaultAfter, Running running) {
        if(const auto interval = rateInterval(fps_)) {
            scheduleAndSleep(*interval * NsPerMs, running);
        } else if(defaultAfter) {
            scheduleAndSleep(DefaultIntervalMs * NsPerMs, running);
        }
    }

    void sent(const Buffer& message) {
        dp_ = nanosecondsOf(message.getTimestampDevice());
    }

    /// How late a replay may fall behind its timeline before the timeline moves on: past it, the
    /// messages it owes would leave in a burst (the reader held the queue for seconds, the recording
    /// has a clock that jumped back), so the next one is due now and the recorded gaps go on from it.
    static constexpr std::chrono::seconds CatchUpLimit{1};

    bool paced() const {
        return !rateInterval(fps_).has_value();
    }

   private:
    static constexpr std::int64_t NsPerMs = 1000000;

    static std::int64_t nanosecondsOf(Time time) {
        return time.time_since_epoch().count();
    }

    /// Moves the due time on by `deltaNs` (capped at the clock's ends), back to now when that lies
    /// more than CatchUpLimit behind, and sleeps until it.
    template <typename Running>
    void scheduleAndSleep(std::int64_t deltaNs, Running& running) {
        due_ = impl::shiftNs(due_, deltaNs);
        const auto now = steadyNs();
        if(impl::spanNs(due_, now) > std::chrono::duration_cast<std::chrono::nanoseconds>(CatchUpLimit).count()) due_ = now;
        sleepUntil(due_, running);
    }

    static std::int64_t steadyNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // How long a wait sleeps before it asks again whether the node still runs: a recording's gap
    // (a pause of the device, a clock that jumped, a foreign file's odd times) may ask for hours,
    // and the pipeline's stop waits for the node.
    static constexpr std::chrono::milliseconds StopCheckPeriod{20};

    template <typename Running>
    static void sleepUntil(std::int64_t untilNs, Running& running) {
        const auto until = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(untilNs)));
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
    // Times in nanoseconds of the steady clock.
    std::int64_t t0_ = 0;
    std::int64_t tb_ = 0;
    std::int64_t tp_ = 0;
    std::int64_t dp_ = 0;
    std::int64_t interval_ = DefaultIntervalMs;
    // When the message being sent was due, in nanoseconds of the steady clock: the start before the
    // first message.
    std::int64_t due_;
};

}  // namespace node
}  // namespace zel
