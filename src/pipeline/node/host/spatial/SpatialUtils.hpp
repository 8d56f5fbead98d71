// Depth statistics and 3D positions from a 16-bit depth frame: regions of interest, detections and
// their keypoints. The spatial location calculator's engine, shared by the host node and the emulator.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/common/Point3f.hpp"
#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace utilities {
namespace SpatialUtils {

using Matrix3x3 = std::array<std::array<float, 3>, 3>;

/// Accepted depth samples of one region, both thresholds exclusive.
struct DepthStats {
    DepthStats(std::uint32_t lowerThreshold, std::uint32_t upperThreshold, std::uint32_t expectedSamples);

    /// Keeps `depth` when lowerThreshold < depth < upperThreshold. Inline: it runs once per sample.
    void addPixel(std::uint16_t depth) {
        if(depth <= lowerThreshold || depth >= upperThreshold) return;
        samples.push_back(depth);
        ++count;
        sum += depth;
        if(depth < min) min = depth;
        if(depth > max) max = depth;
    }
    /// Offers every `step`-th value of a row of 16-bit values from `begin` (inclusive) to `end`
    /// (exclusive), in pixels.
    void addRow(const std::uint8_t* row, int begin, int end, int step);
    /// The statistic of the kept samples, 0 when there are none; may reorder `samples`.
    /// MEDIAN is the sample of rank n/2 (the upper middle for even n); MODE the smallest most frequent.
    float calculateDepth(SpatialLocationCalculatorAlgorithm algorithm);

    double sum = 0.0;
    std::uint32_t count = 0;
    std::uint32_t max = 0;
    std::uint32_t min = 65535;
    std::uint32_t lowerThreshold;
    std::uint32_t upperThreshold;
    std::vector<std::uint16_t> samples;
};

/// The 16-bit depth values of a RAW16 frame, width x height row after row from the payload's start.
class DepthView {
   public:
    /// Throws std::runtime_error when the payload holds fewer than width x height values.
    explicit DepthView(const ImgFrame& frame);
    int width() const {
        return width_;
    }
    int height() const {
        return height_;
    }
    std::uint16_t at(int x, int y) const {
        std::uint16_t value = 0;
        std::memcpy(&value, row(y) + static_cast<std::size_t>(x) * sizeof value, sizeof value);
        return value;
    }
    /// The bytes of row `y`.
    const std::uint8_t* row(int y) const {
        return data_ + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) * sizeof(std::uint16_t);
    }

   private:
    const std::uint8_t* data_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

/// Throws std::runtime_error saying why the engine cannot read `frame` as depth: its type is not
/// RAW16, or its payload holds fewer values than its size. A configuration waits for a frame that
/// passes, so frames that cannot be measured never use one up.
void checkDepthFrame(const ImgFrame& frame);

/// Pixel and depth to a point in the depth's unit: X right, Y down, Z along the optical axis.
Point3f calculateSpatialCoordinates(float depth, const Matrix3x3& intrinsicMatrix, Point2f pixel);
/// Grows or shrinks the size about the centre; angle and normalization unchanged.
RotatedRect scaleRect(const RotatedRect& rect, float scaleFactor);
SpatialKeypoint createSpatialKeypoint(const Keypoint& keypoint, const Point3f& coordinates);
/// The detection's box stored in the size of `transformation`, its label and confidence, `coordinates`.
SpatialImgDetection createSpatialDetection(const ImgDetection& detection, const Point3f& coordinates, const ImgTransformation& transformation);

/// The sampling step an entry asks for: `stepSize`, or for -1 (automatic) 2 for MODE and MEDIAN and
/// 1 otherwise. Throws std::invalid_argument for 0 or below -1 (a received configuration can hold them)
/// and for a step of at least half the frame's width or height.
int samplingStep(std::int32_t stepSize, SpatialLocationCalculatorAlgorithm algorithm, int width, int height);

/// One record per entry, in order. An empty list leaves `results` untouched. An ROI outside the frame
/// is logged and gets a default record. Throws std::runtime_error for a frame without valid
/// transformation or too short a payload, std::invalid_argument for an unusable step.
void computeSpatialData(const std::shared_ptr<const ImgFrame>& depthFrame,
                        const std::vector<SpatialLocationCalculatorConfigData>& configs,
                        std::vector<SpatialLocations>& results,
                        spdlog::logger& logger);

/// Replaces the detections of `out` with one spatial detection per input detection, in order; nothing
/// else of `out` is set. Throws std::runtime_error for missing or invalid transformations and short
/// payloads, std::invalid_argument for an unusable global step.
void computeSpatialDetections(const ImgFrame& depthFrame,
                              const SpatialLocationCalculatorConfig& config,
                              const ImgDetections& detections,
                              SpatialImgDetections& out,
                              spdlog::logger& logger);

/// What spatial detections take from the detections message they were computed from: its
/// segmentation mask with its size (when `config` passes it through and there is one), its sequence
/// number and timestamps, and its transformation (present or absent alike).
void carryDetectionsMessage(const ImgDetections& detections, const SpatialLocationCalculatorConfig& config, SpatialImgDetections& out);

/// One detection (at `index` of its message): the depth of its (scaled) box, restricted to its own
/// mask pixels when `mask` is not empty, and of a disc around each keypoint. `step` comes from
/// samplingStep. A mask pixel outside maskWidth x maskHeight belongs to no detection.
SpatialImgDetection computeSpatialDetection(const DepthView& depth,
                                            const ImgTransformation& depthTransformation,
                                            const ImgDetection& detection,
                                            span<const std::uint8_t> mask,
                                            const SpatialLocationCalculatorConfig& config,
                                            int step,
                                            int index,
                                            const ImgTransformation& detectionsTransformation,
                                            int maskWidth,
                                            int maskHeight);

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
