// AprilTag detection on grey images with Debian's AprilTag library: the AprilTag node's engine, shared
// by the host node and the device emulator.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace engine {

/// One library detector with its current tag family. Not thread-safe: one thread configures and
/// detects; the library runs its own worker threads inside `detect`.
class AprilTagDetector {
   public:
    explicit AprilTagDetector(int numThreads);
    ~AprilTagDetector();
    AprilTagDetector(const AprilTagDetector&) = delete;
    AprilTagDetector& operator=(const AprilTagDetector&) = delete;

    /// Applies a configuration. The tag family is created (and added with 2 correctable bits) only
    /// when `family` differs from the current one, since creating a family's decoder costs tens of
    /// milliseconds; the detector parameters are set every time. Throws std::runtime_error
    /// "Unsupported AprilTag family" for a value outside the six families, and the library's
    /// allocation errors (checkLibraryError).
    void configure(const AprilTagConfig& config);

    /// The tags in a CV_8UC1 image (any row step), in the library's order; corners first to fourth
    /// are the library's corners 3, 2, 1, 0 in pixels of the image.
    std::vector<AprilTag> detect(const cv::Mat& grey);

    /// What the detector is set to, for checks: critical angle in radians and its cosine.
    float criticalRad() const;
    float cosCriticalRad() const;
    /// How many times a family was created since construction.
    int familyCreations() const;

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The error the library reports through errno after a family was added: ENOMEM (12) and EINVAL (22)
/// throw std::runtime_error, every other value returns.
void checkLibraryError(int errorNumber);

/// The grey image of a frame: a view of the luma plane (with its stride) for GRAY8, RAW8, YUV400p,
/// NV12, NV21 and YUV420p frames, else the frame converted to 8-bit grey into `scratch` (16-bit
/// RGB161616 samples taken over their full range). Throws std::runtime_error for a payload shorter
/// than its plane.
cv::Mat greyOf(ImgFrame& frame, cv::Mat& scratch);

}  // namespace engine
}  // namespace zel
