// Pairs the messages of two inputs by the capture they were made of (the device time they share),
// each input held within bounds of its own; the engine behind the spatial and tracker pairings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace zel {
namespace impl {

/// Capture times within this of each other are one capture. Each camera computes its capture times
/// from its own frame period, so two cameras may place one moment a few nanoseconds apart, and a
/// stamp carried through a coarser form (seconds as a floating-point number) comes back a little
/// off; captures of one camera lie a frame period apart, milliseconds at any rate a camera runs.
constexpr auto SameMoment = std::chrono::milliseconds(1);

/// Whether two capture times (since the clock's epoch) are of one capture.
inline bool sameMoment(std::chrono::steady_clock::duration one, std::chrono::steady_clock::duration other) {
    const auto apart = one - other;
    return apart < SameMoment && apart > -SameMoment;
}

/// How much of one input is held for its partner: at most `messages`, and no more than `bytes`
/// together while more than one is held (the newest is always kept). Beyond either the oldest goes.
struct PairingBounds {
    std::size_t messages;
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

/// Holds what two inputs brought and gives it back in pairs of one capture. Each input comes in
/// capture order and loses captures on its own (a source that falls behind, a queue that lets its
/// oldest go), so the oldest of each are compared: of one moment they pair; else the older has no
/// partner coming and is let go. A message without a capture time (zero) pairs with the other
/// input's oldest. Messages stamped on clocks of their own never meet: after a run of messages let
/// go without a pair they are paired as they come, from then on.
template <typename First, typename Second>
class PairingByCapture {
   public:
    using Duration = std::chrono::steady_clock::duration;

    struct Pair {
        First first;
        Second second;
    };

    /// `onClocksApart` is called once, when pairing by capture is given up.
    PairingByCapture(PairingBounds firstBounds, PairingBounds secondBounds, std::function<void()> onClocksApart)
        : first_(firstBounds), second_(secondBounds), onClocksApart_(std::move(onClocksApart)) {}

    /// `taken` is the message's capture time since the clock's epoch (zero: none); `bytes` what it
    /// counts against its input's bound on bytes.
    void holdFirst(First message, Duration taken, std::size_t bytes) {
        first_.hold(std::move(message), taken, bytes);
    }
    void holdSecond(Second message, Duration taken, std::size_t bytes) {
        second_.hold(std::move(message), taken, bytes);
    }

    /// The next pair of one capture, or nothing until the inputs bring more.
    std::optional<Pair> next() {
        while(!first_.empty() && !second_.empty()) {
            const auto firstTaken = first_.oldestTaken();
            const auto secondTaken = second_.oldestTaken();
            // A message never stamped with a capture time (made by the application) has no moment
            // to meet: it pairs with what the other input holds first.
            const bool unstamped = firstTaken.count() == 0 || secondTaken.count() == 0;
            if(unrelatedClocks_ || unstamped || sameMoment(firstTaken, secondTaken)) {
                unpaired_ = 0;
                return Pair{first_.takeOldest(), second_.takeOldest()};
            }
            if(secondTaken > firstTaken) {
                first_.takeOldest();
            } else {
                second_.takeOldest();
            }
            countUnpaired();
        }
        return std::nullopt;
    }

    /// Messages let go without a pair, in a row, before pairing by capture is given up.
    static constexpr int MaxUnpaired = 256;

   private:
    // One input's messages in the order they came, with their capture times and sizes.
    template <typename Message>
    class Held {
       public:
        explicit Held(PairingBounds bounds) : bounds_(bounds) {}

        void hold(Message message, Duration taken, std::size_t bytes) {
            bytes_ += bytes;
            held_.push_back({std::move(message), taken, bytes});
            while(held_.size() > bounds_.messages || (bytes_ > bounds_.bytes && held_.size() > 1)) takeOldest();
        }

        bool empty() const {
            return held_.empty();
        }

        Duration oldestTaken() const {
            return held_.front().taken;
        }

        Message takeOldest() {
            auto& oldest = held_.front();
            bytes_ -= std::min(bytes_, oldest.bytes);
            Message message = std::move(oldest.message);
            held_.pop_front();
            return message;
        }

       private:
        struct Entry {
            Message message;
            Duration taken;
            std::size_t bytes;
        };

        PairingBounds bounds_;
        std::deque<Entry> held_;
        std::size_t bytes_ = 0;
    };

    void countUnpaired() {
        if(++unpaired_ < MaxUnpaired || unrelatedClocks_) return;
        unrelatedClocks_ = true;
        if(onClocksApart_) onClocksApart_();
    }

    Held<First> first_;
    Held<Second> second_;
    std::function<void()> onClocksApart_;
    int unpaired_ = 0;
    bool unrelatedClocks_ = false;
};

}  // namespace impl
}  // namespace zel
