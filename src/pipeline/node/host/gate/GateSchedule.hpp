// A gate's schedule: what a command makes of the gate (open without limit, open for a count,
// closed) and when each message through an open gate may go at a fixed rate. Shared by the Gate
// node on the host and the emulated device; waiting for messages is the caller's.
#pragma once

#include <chrono>
#include <optional>

#include "zelvio/pipeline/datatype/GateControl.hpp"

namespace zel {
namespace engine {

enum class GateMode {
    /// Forwards every message until the next command.
    Open,
    /// Forwards a number of messages, then closes.
    OpenForCount,
    /// Forwards nothing until the next command.
    Closed,
};

/// The mode `command` puts the gate in.
GateMode gateModeOf(const GateControl& command);

using GateClock = std::chrono::steady_clock;

/// The pacing of messages at `fps` per second: the first goes at once, each later one a fixed
/// period after the slot of the one before (kept in `next`), so a late message is followed by ones
/// without wait. Returns when the next message may go, or nothing when it may go at once (the
/// first since `started` was false, or `fps` 0 or below); sets `started`.
std::optional<GateClock::time_point> nextSlot(int fps, bool& started, GateClock::time_point now, GateClock::time_point& next);

/// A gate following its commands: mode, messages left to forward and pacing.
class GateSchedule {
   public:
    using Clock = GateClock;

    explicit GateSchedule(const GateControl& command);

    /// Follows a new command; pacing starts over.
    void follow(const GateControl& command);
    bool isOpen() const {
        return mode_ != GateMode::Closed;
    }
    /// Counts a message through the open gate and says when it may go (nothing: at once); a gate
    /// open for a count closes after the last one.
    std::optional<Clock::time_point> pass(Clock::time_point now);

   private:
    GateMode mode_ = GateMode::Closed;
    int remaining_ = 0;
    int fps_ = -1;
    bool started_ = false;
    Clock::time_point next_{};
};

}  // namespace engine
}  // namespace zel
