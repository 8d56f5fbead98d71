// Gate modes and pacing.
#include "pipeline/node/host/gate/GateSchedule.hpp"

namespace zel {
namespace engine {

// A negative count means no limit. A count of 0 still comes out as OpenForCount here; `follow`
// turns it into Closed.
GateMode gateModeOf(const GateControl& command) {
    if(!command.open) return GateMode::Closed;
    return command.numMessages < 0 ? GateMode::Open : GateMode::OpenForCount;
}

std::optional<GateClock::time_point> nextSlot(int fps, bool& started, GateClock::time_point now, GateClock::time_point& next) {
    if(fps <= 0) return std::nullopt;
    // Whole nanoseconds, rounded down: 30 per second gives 33333333.
    const auto period = std::chrono::nanoseconds(1000000000 / fps);
    if(!started) {
        next = now + period;
        started = true;
        return std::nullopt;
    }
    const auto slot = next;
    // Advances from the slot, not from `now`, so delays do not add up. At 10 per second with the
    // first message at 0 ms, the slots are 100, 200 and 300 ms however late the messages come.
    next += period;
    return slot;
}

GateSchedule::GateSchedule(const GateControl& command) {
    follow(command);
}

void GateSchedule::follow(const GateControl& command) {
    mode_ = gateModeOf(command);
    remaining_ = command.numMessages;
    fps_ = command.fps;
    started_ = false;
    // Open for no message at all is closed at once.
    if(mode_ == GateMode::OpenForCount && remaining_ == 0) mode_ = GateMode::Closed;
}

std::optional<GateSchedule::Clock::time_point> GateSchedule::pass(Clock::time_point now) {
    const auto slot = nextSlot(fps_, started_, now, next_);
    // The count is touched only in OpenForCount. The last message closes the gate but still gets
    // its slot.
    if(mode_ == GateMode::OpenForCount && --remaining_ == 0) mode_ = GateMode::Closed;
    return slot;
}

}  // namespace engine
}  // namespace zel
