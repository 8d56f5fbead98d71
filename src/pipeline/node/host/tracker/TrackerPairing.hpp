// Pairs tracker frames with the detections of their own capture before a tracking round; shared by
// the host node and the emulator.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/node/host/pairing/PairingByCapture.hpp"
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
    /// Whether `detectionFrame` is of the detections' capture and is passed on with them.
    bool passDetectionFrame = true;
};

/// Whether a detections message needs the detection frame it was made on: plain or spatial
/// detections that carry no transformation of their own.
bool needsDetectionFrame(const ADatatype& detections);

/// The detection frame picked for a detections message; `ofCapture` is false for a frame of a later
/// capture, which serves for its transformation alone and is not passed on with these detections.
struct DetectionFrame {
    std::shared_ptr<ImgFrame> frame;
    bool ofCapture = true;
};

/// Picks the detection frame of each detections message's capture from the frames its input gives,
/// as the detections and the frames drop different messages when the tracker falls behind: frames
/// captured before the detections are let go, a frame captured after them is held for the
/// detections of its own capture. Detections or frames without a capture time take the next frame.
class DetectionFrames {
   public:
    /// `read` waits for the next frame of the input (null for a message that is no frame).
    DetectionFrame frameFor(const ADatatype& detections, const std::function<std::shared_ptr<ImgFrame>()>& read);

   private:
    std::shared_ptr<ImgFrame> held_;
};

/// Tracker frames and detections paired by their capture (`PairingByCapture`): a frame or
/// detections whose partner was lost upstream (a detector that drops detections it cannot place, a
/// frame queue that lets its oldest go) are let go, so the engine sees the rounds it saw before,
/// each on its own frame. Detections that are no buffer have no capture time and pair as they come.
class TrackerPairing {
   public:
    /// `onClocksApart` is called once, when pairing by capture is given up.
    explicit TrackerPairing(std::function<void()> onClocksApart = {});

    void holdTrackerFrame(std::shared_ptr<ImgFrame> frame);
    /// `detectionFrame` is the frame read for detections that carry no transformation, else null.
    void holdDetections(std::shared_ptr<ADatatype> detections, std::shared_ptr<ImgFrame> detectionFrame, bool passDetectionFrame = true);
    /// The next round, or nothing until the inputs bring more.
    std::optional<TrackerRound> next();

    /// Messages without a partner, in a row, before pairing by capture is given up.
    static constexpr int MaxUnpaired = PairingByCapture<int, int>::MaxUnpaired;
    // Detections come behind their frames (they wait for a network and, for spatial detections, for
    // the depth of their capture): the frames of the seconds they may take are held for them, within
    // a bound on their pixels; beyond it the oldest frame is let go.
    static constexpr std::size_t MaxFramesHeld = 600;
    static constexpr std::size_t MaxFrameBytesHeld = 64U << 20U;
    // Detections wait for their frames when the tracker frames stall; the detection frames read
    // with them are held within the same bound on their pixels, beyond which the oldest detections
    // (and their frame) are let go.
    static constexpr std::size_t MaxDetectionsHeld = 600;
    static constexpr std::size_t MaxDetectionBytesHeld = 64U << 20U;

   private:
    struct HeldDetections {
        std::shared_ptr<ADatatype> detections;
        std::shared_ptr<ImgFrame> detectionFrame;
        bool passDetectionFrame;
    };

    PairingByCapture<std::shared_ptr<ImgFrame>, HeldDetections> engine_;
};

}  // namespace impl
}  // namespace zel
