// Pairs tracker frames with the detections of their own capture before a tracking round; shared by
// the host node and the emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace impl {

/// One tracking round: the tracker frame and the detections message of its capture, with the
/// detection frame read for it.
struct TrackerRound {
    std::shared_ptr<ImgFrame> trackerFrame;
    std::shared_ptr<ADatatype> detections;
    std::shared_ptr<ImgFrame> detectionFrame;
};

/// Whether a detections message needs the detection frame it was made on: plain or spatial
/// detections that carry no transformation of their own.
bool needsDetectionFrame(const ADatatype& detections);

/// Holds what the two inputs brought and gives it back in rounds of one capture (the device time
/// they share). Each input comes in capture order and loses captures on its own (a detector that
/// drops detections it cannot place, a frame queue that lets its oldest go), so the oldest of each
/// are compared: of one moment they make a round; else the older has no partner coming and is let
/// go, so the engine sees the rounds it saw before, each on its own frame. A message without a
/// capture time pairs with the other input's oldest. Messages
/// stamped on clocks of their own never meet: after a run of messages without a partner they are
/// paired as they come, from then on.
class TrackerPairing {
   public:
    /// `onClocksApart` is called once, when pairing by capture is given up.
    explicit TrackerPairing(std::function<void()> onClocksApart = {});

    void holdTrackerFrame(std::shared_ptr<ImgFrame> frame);
    /// `detectionFrame` is the frame read for detections that carry no transformation, else null.
    void holdDetections(std::shared_ptr<ADatatype> detections, std::shared_ptr<ImgFrame> detectionFrame);
    /// The next round, or nothing until the inputs bring more.
    std::optional<TrackerRound> next();

    /// Stamps within this of each other are one capture.
    static constexpr auto SameMoment = std::chrono::milliseconds(1);
    /// Messages without a partner, in a row, before pairing by capture is given up.
    static constexpr int MaxUnpaired = 256;
    // Detections come behind their frames (they wait for a network and, for spatial detections, for
    // the depth of their capture): the frames of the seconds they may take are held for them, within
    // a bound on their pixels; beyond it the oldest frame is let go.
    static constexpr std::size_t MaxFramesHeld = 600;
    static constexpr std::size_t MaxFrameBytesHeld = 64U << 20U;
    static constexpr std::size_t MaxDetectionsHeld = 600;

   private:
    struct HeldDetections {
        std::shared_ptr<ADatatype> detections;
        std::shared_ptr<ImgFrame> detectionFrame;
        // The capture time; zero for a message that is no buffer or was never stamped.
        std::chrono::steady_clock::duration taken;
    };

    void dropOldestFrame();
    void countUnpaired();

    std::function<void()> onClocksApart_;
    std::deque<std::shared_ptr<ImgFrame>> frames_;
    std::deque<HeldDetections> detections_;
    std::size_t frameBytes_ = 0;
    int unpaired_ = 0;
    bool unrelatedClocks_ = false;
};

}  // namespace impl
}  // namespace zel
