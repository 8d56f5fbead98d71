// Pairs depth frames with the detections of their own capture before the spatial engine places the
// detections in 3D; shared by the host node and the emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace utilities {
namespace SpatialUtils {

/// The depth frame and the detections of one capture.
struct CapturePair {
    std::shared_ptr<ImgFrame> depth;
    std::shared_ptr<ImgDetections> detections;
};

/// Holds what the two inputs brought and gives them back in pairs of one capture (the device time
/// they share). Each input comes in capture order and drops captures on its own when its source falls
/// behind, so the oldest of each held are compared: of one moment they pair; else the older has no
/// partner coming and is let go. A message without a capture time pairs with the other input's
/// oldest. Messages stamped on clocks of their own never meet: after a run of messages let go
/// without a pair they are paired as they come, from then on.
class CapturePairing {
   public:
    /// `onClocksApart` is called once, when pairing by capture is given up.
    explicit CapturePairing(std::function<void()> onClocksApart = {});

    void holdDepth(std::shared_ptr<ImgFrame> depth);
    void holdDetections(std::shared_ptr<ImgDetections> detections);
    /// The next pair of one capture, or nothing until the inputs bring more.
    std::optional<CapturePair> next();

    /// Stamps within this of each other are one capture.
    static constexpr auto SameMoment = std::chrono::milliseconds(1);
    /// Messages let go without a pair, in a row, before pairing by capture is given up.
    static constexpr int MaxUnpaired = 256;
    // A depth comes for one capture in many on a loaded machine: the detections of the seconds it
    // may take (a minute at 10 fps) are held for it, within a bound on the masks they carry.
    static constexpr std::size_t MaxDetectionsHeld = 600;
    static constexpr std::size_t MaxDetectionBytesHeld = 64U << 20U;
    // Detections fall behind depth as well: their path waits on each consumer down to the
    // application, while depth keeps only its newest frames, so a slow reader puts them seconds
    // behind. The depths of those seconds are held for them, within a bound on their pixels.
    static constexpr std::size_t MaxDepthsHeld = 600;
    static constexpr std::size_t MaxDepthBytesHeld = 64U << 20U;

   private:
    void dropOldestDetections();
    void dropOldestDepth();

    std::function<void()> onClocksApart_;
    std::deque<std::shared_ptr<ImgFrame>> depths_;
    std::deque<std::shared_ptr<ImgDetections>> detections_;
    std::size_t detectionBytes_ = 0;
    std::size_t depthBytes_ = 0;
    int unpaired_ = 0;
    bool unrelatedClocks_ = false;
};

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
