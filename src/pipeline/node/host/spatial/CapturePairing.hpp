// Pairs depth frames with the detections of their own capture before the spatial engine places the
// detections in 3D; shared by the host node and the emulator.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/node/host/pairing/PairingByCapture.hpp"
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

/// Depth frames and detections paired by their capture (`impl::PairingByCapture`), each input held
/// within the bounds below.
class CapturePairing {
   public:
    /// `onClocksApart` is called once, when pairing by capture is given up.
    explicit CapturePairing(std::function<void()> onClocksApart = {});

    void holdDepth(std::shared_ptr<ImgFrame> depth);
    void holdDetections(std::shared_ptr<ImgDetections> detections);
    /// The next pair of one capture, or nothing until the inputs bring more.
    std::optional<CapturePair> next();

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
    impl::PairingByCapture<std::shared_ptr<ImgFrame>, std::shared_ptr<ImgDetections>> engine_;
};

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
