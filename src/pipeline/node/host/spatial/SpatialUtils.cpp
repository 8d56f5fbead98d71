// Depth statistics of regions, detections and keypoints, and their back-projection to 3D.
#include "pipeline/node/host/spatial/SpatialUtils.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <spdlog/fmt/fmt.h>

#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace utilities {
namespace SpatialUtils {

namespace {

// Above this many distinct values the mode sorts instead of counting in a histogram.
constexpr std::uint32_t ModeHistogramLimit = 4096;

// Needs a non-empty `samples` whose smallest and largest values are exactly `min` and `max`,
// because the histogram is indexed by `sample - min`; calculateDepth guarantees both. Either path
// returns the smallest of equally frequent values, so the choice of path never changes the result.
float modeOf(std::vector<std::uint16_t>& samples, std::uint32_t min, std::uint32_t max) {
    const std::uint32_t range = max - min + 1;
    if(range <= ModeHistogramLimit) {
        std::vector<std::uint32_t> histogram(range, 0);
        for(const auto sample : samples) ++histogram[sample - min];
        std::uint32_t best = 0;
        for(std::uint32_t i = 1; i < range; ++i) {
            // The strict comparison keeps the earlier value on a tie: samples 5, 7, 7, 5 give
            // counts 2, 0, 2 from `min` 5, `best` stays 0 and the mode is 5.
            if(histogram[i] > histogram[best]) best = i;
        }
        return static_cast<float>(best + min);
    }
    std::sort(samples.begin(), samples.end());
    std::uint16_t bestValue = samples.front();
    std::size_t bestRun = 0;
    std::size_t runStart = 0;
    // Runs one step past the last sample so that the final run is closed and compared too. The
    // size test comes first in the condition, which keeps `samples[i]` from being read at the end.
    for(std::size_t i = 1; i <= samples.size(); ++i) {
        if(i == samples.size() || samples[i] != samples[runStart]) {
            // Sorted order meets smaller values first, so a later run must be strictly longer to
            // replace them, matching the histogram's tie rule.
            if(i - runStart > bestRun) {
                bestRun = i - runStart;
                bestValue = samples[runStart];
            }
            runStart = i;
        }
    }
    return static_cast<float>(bestValue);
}

// The sample of rank n/2 in ascending order, as std::nth_element finds it. When the values span
// no more than four numbers per sample, counting them and walking the counts up to the rank is
// several times faster than selection and gives the same value; otherwise the samples are
// partially ordered in place.
float medianOf(std::vector<std::uint16_t>& samples, std::uint32_t min, std::uint32_t max) {
    const std::size_t rank = samples.size() / 2;
    // `min <= max` is tested first because the unsigned difference would otherwise wrap to a huge
    // range. The limit ties the histogram's size to the number of samples, so a few widely spread
    // values do not cost a large allocation.
    if(min <= max && static_cast<std::uint64_t>(max - min) + 1 <= 4 * static_cast<std::uint64_t>(samples.size())) {
        const std::uint32_t range = max - min + 1;
        std::vector<std::uint32_t> histogram(range, 0);
        for(const auto sample : samples) ++histogram[sample - min];
        std::size_t below = 0;
        for(std::uint32_t i = 0; i < range; ++i) {
            below += histogram[i];
            // `below` includes the current value, so the first count above the rank is the answer.
            // For 3, 9, 4, 8 the rank is 2; the count is 1 at value 3, 2 at value 4 and 3 at value
            // 8, so 8 is returned. The counts add up to more than the rank, so a non-empty input
            // ends inside this loop.
            if(below > rank) return static_cast<float>(i + min);
        }
    }
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(samples.begin(), middle, samples.end());
    return static_cast<float>(*middle);
}

// A coordinate clamped into [0, limit] and truncated; NaN counts as 0.
int clampToPixel(float value, int limit) {
    // Written as a negated comparison so that NaN, for which every comparison is false, lands here
    // with zero and the negatives.
    if(!(value > 0.0f)) return 0;
    // Compared before the cast, since converting a float that does not fit an int is undefined
    // behaviour.
    if(value >= static_cast<float>(limit)) return limit;
    return static_cast<int>(value);
}

// The half-open pixel range a box or ROI covers on an axis of `size` pixels: the start is kept below
// the last pixel, the end within the frame.
std::pair<int, int> sampledRange(float start, float end, int size) {
    // Fractions are cut off on both ends: 10.7 to 20.9 gives pixels 10 to 19. On an axis of 640, a
    // box wholly past the right edge still yields the last column, 639 to 640, while one wholly
    // before the left edge yields an empty range. The outer clamp matters for size 0, where the
    // limit for the start is -1.
    return {std::clamp(clampToPixel(start, size - 1), 0, size), std::clamp(clampToPixel(end, size), 0, size)};
}

// Number of positions a loop from `start` to `end` visits, rounded up: 10 to 20 by 3 visits 10,
// 13, 16 and 19, and (10 + 2) / 3 is 4. An empty or reversed range gives 0; `step` must be
// positive.
std::uint32_t expectedCount(int start, int end, int step) {
    if(end <= start) return 0;
    return static_cast<std::uint32_t>((end - start + step - 1) / step);
}

// Upper bound on the samples of a region, before thresholds and mask drop some. Multiplied in 64
// bits and capped so that a large product cannot wrap to a small number.
std::uint32_t expectedSamples(std::pair<int, int> xs, std::pair<int, int> ys, int step) {
    const std::uint64_t count = static_cast<std::uint64_t>(expectedCount(xs.first, xs.second, step)) * expectedCount(ys.first, ys.second, step);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

// Maps values numbered above MEDIAN to MEDIAN, so a number outside the enumeration still gets a
// defined statistic. The test depends on MEDIAN having the highest number; an algorithm added
// after it would be computed as a median until this changes.
SpatialLocationCalculatorAlgorithm effectiveAlgorithm(SpatialLocationCalculatorAlgorithm algorithm) {
    return static_cast<std::uint32_t>(algorithm) > static_cast<std::uint32_t>(SpatialLocationCalculatorAlgorithm::MEDIAN) ? SpatialLocationCalculatorAlgorithm::MEDIAN
                                                                                                                        : algorithm;
}

// Which detection a depth pixel belongs to, read from the mask of the detections' image.
class MaskTest {
   public:
    // Copies neither the mask nor the two transformations: it keeps a view and references, so all
    // three must outlive the object. computeSpatialDetection creates it as a local over its own
    // arguments.
    MaskTest(span<const std::uint8_t> mask,
             int width,
             int height,
             bool aligned,
             const ImgTransformation& depthTransformation,
             const ImgTransformation& detectionsTransformation)
        : mask_(mask),
          width_(width),
          height_(height),
          aligned_(aligned),
          depthTransformation_(depthTransformation),
          detectionsTransformation_(detectionsTransformation) {}

    bool empty() const {
        return mask_.size() == 0;
    }

    // Says whether depth pixel (x, y) counts for the detection at `index` of its message. A mask
    // byte holds the index of the detection that owns the pixel.
    bool owns(int x, int y, int index) const {
        // Comes before the size test: without a mask the sizes may be 0, and then the whole region
        // belongs to the detection.
        if(empty()) return true;
        if(width_ <= 0 || height_ <= 0) return false;
        if(!aligned_) {
            const auto mapped = depthTransformation_.remapPointTo(detectionsTransformation_, Point2f(static_cast<float>(x), static_cast<float>(y)));
            // Must precede the clamp, which lets NaN through, and the conversion of NaN to int is
            // undefined.
            if(!std::isfinite(mapped.x) || !std::isfinite(mapped.y)) return false;
            // A remapped point beyond the mask is pulled to its nearest edge pixel, unlike the
            // aligned case, where an outside pixel is refused.
            x = static_cast<int>(std::clamp(mapped.x, 0.0f, static_cast<float>(width_ - 1)));
            y = static_cast<int>(std::clamp(mapped.y, 0.0f, static_cast<float>(height_ - 1)));
        }
        // Aligned, the depth pixel indexes the mask directly: a mask smaller than the depth frame
        // owns nothing outside itself.
        if(x < 0 || y < 0 || x >= width_ || y >= height_) return false;
        const std::uint64_t at = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(width_) + static_cast<std::uint64_t>(x);
        // The index is also checked against the bytes present, as the payload can be shorter than
        // the stated width times height.
        return at < mask_.size() && static_cast<int>(mask_[at]) == index;
    }

   private:
    span<const std::uint8_t> mask_;
    int width_;
    int height_;
    bool aligned_;
    const ImgTransformation& depthTransformation_;
    const ImgTransformation& detectionsTransformation_;
};

// A depth-image point carried back into the detections' image when the two differ.
Point2f toDetectionsImage(Point2f point, bool aligned, const ImgTransformation& depthTransformation, const ImgTransformation& detectionsTransformation) {
    return aligned ? point : depthTransformation.remapPointTo(detectionsTransformation, point);
}

// Every `step`-th 16-bit value of a row from `begin` to `end` that lies inside the exclusive bounds,
// into `out`; returns how many there were. A small function of its own, so that its few values stay
// in registers (inlined into the caller's loop they were spilled to the stack).
std::size_t keepRowSamples(const std::uint8_t* row, int begin, int end, int step, std::uint32_t lower, std::uint32_t upper, std::uint16_t* out) {
    std::size_t kept = 0;
    for(int x = begin; x < end; x += step) {
        std::uint16_t value = 0;
        // Copied bytewise because the row is a byte pointer, with no promise of 16-bit alignment.
        std::memcpy(&value, row + static_cast<std::size_t>(x) * sizeof value, sizeof value);
        if(value > lower && value < upper) out[kept++] = value;
    }
    return kept;
}

// Takes the message from the caller so that the error can say which step needed the
// transformation.
void checkFrameTransformation(const ImgFrame& frame, const char* message) {
    if(!frame.transformation.isValid()) throw std::runtime_error(message);
}

}  // namespace

DepthStats::DepthStats(std::uint32_t lowerThreshold, std::uint32_t upperThreshold, std::uint32_t expectedSamples)
    : lowerThreshold(lowerThreshold), upperThreshold(upperThreshold) {
    // Only sets capacity aside, so that the samples need not be moved while they are added; a
    // wrong estimate costs time, not correctness.
    if(expectedSamples > 0) samples.reserve(expectedSamples);
}

// Has the same effect as calling addPixel on each visited value, but handles a row at a time. It
// serves regions without a mask, where no pixel needs a test of its own.
void DepthStats::addRow(const std::uint8_t* row, int begin, int end, int step) {
    if(end <= begin || step <= 0) return;
    // The samples go into room made beforehand; then the sum and bounds of the kept ones in a loop
    // the compiler vectorises. The sum of at most 2^32 values below 2^16 is exact in 64 bits and in
    // the double it ends in.
    const std::size_t before = samples.size();
    // Makes room for the case that every value is accepted: 10 to 20 by 3 needs 9 / 3 + 1 = 4
    // places. keepRowSamples writes without a bounds check and relies on this size.
    samples.resize(before + static_cast<std::size_t>((end - begin - 1) / step + 1));
    // Taken after the resize, which may move the storage and invalidate earlier pointers.
    const std::uint16_t* const out = samples.data() + before;
    const std::size_t kept = keepRowSamples(row, begin, end, step, lowerThreshold, upperThreshold, samples.data() + before);
    std::uint64_t rowSum = 0;
    // The bounds start from those of the rows already added, so they stay right for the whole
    // region and are unchanged when this row keeps nothing.
    std::uint32_t low = min;
    std::uint32_t high = max;
    for(std::size_t i = 0; i < kept; ++i) {
        const std::uint32_t value = out[i];
        rowSum += value;
        low = value < low ? value : low;
        high = value > high ? value : high;
    }
    // Drops the unused places again. `samples` must hold exactly `count` accepted values, or the
    // median and mode would include the filler zeros.
    samples.resize(before + kept);
    count += static_cast<std::uint32_t>(kept);
    sum += static_cast<double>(rowSum);
    min = low;
    max = high;
}

// Can be called repeatedly with different algorithms: MODE and MEDIAN may reorder the samples but
// not change them, and the other statistics come from the running sum and bounds.
float DepthStats::calculateDepth(SpatialLocationCalculatorAlgorithm algorithm) {
    // Protects every branch below: the average would divide by zero, and the mode and median need
    // a sample and ordered bounds, while an empty region still has `min` 65535 and `max` 0.
    if(count == 0 || samples.empty()) return 0.0f;
    switch(effectiveAlgorithm(algorithm)) {
        case SpatialLocationCalculatorAlgorithm::AVERAGE:
            return static_cast<float>(sum) / static_cast<float>(count);
        case SpatialLocationCalculatorAlgorithm::MIN:
            return static_cast<float>(min);
        case SpatialLocationCalculatorAlgorithm::MAX:
            return static_cast<float>(max);
        case SpatialLocationCalculatorAlgorithm::MODE:
            return modeOf(samples, min, max);
        case SpatialLocationCalculatorAlgorithm::MEDIAN:
            break;
    }
    return medianOf(samples, min, max);
}

// Keeps a bare pointer into the frame's payload, so the frame and its data must outlive the view.
// at() and row() do no bounds checks and rely on the size tests here. A payload longer than needed
// is accepted and its tail ignored.
DepthView::DepthView(const ImgFrame& frame) {
    const std::uint64_t width = frame.getWidth();
    const std::uint64_t height = frame.getHeight();
    const auto payload = frame.getData();
    // Both factors are 32-bit, so the product in 64 bits cannot overflow.
    if(width * height * 2 > payload.size()) {
        throw std::runtime_error(fmt::format("Depth frame of {}x{} needs {} bytes of 16-bit values, its payload holds {}", width, height, width * height * 2, payload.size()));
    }
    // Pixel coordinates are ints throughout the engine, so each dimension must fit one.
    if(width > static_cast<std::uint64_t>(INT32_MAX) || height > static_cast<std::uint64_t>(INT32_MAX)) {
        throw std::runtime_error(fmt::format("Depth frame of {}x{} is too large", width, height));
    }
    data_ = payload.data();
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
}

void checkDepthFrame(const ImgFrame& frame) {
    if(frame.getType() != ImgFrame::Type::RAW16) {
        throw std::runtime_error(fmt::format("Invalid frame type for depth image. Depth image must be RAW16 type, got {}", static_cast<int>(frame.getType())));
    }
    // Built only for the size checks in its constructor, so this test and the later measurement
    // accept the same payload sizes.
    const DepthView check(frame);
}

// Pinhole back-projection: with fx 500, cx 320 and depth 1000, pixel x 420 gives (420 - 320) *
// 1000 / 500 = 200. The pixel must be in the image the matrix belongs to. Depth 0, which
// calculateDepth returns for no samples, puts the point at the origin.
Point3f calculateSpatialCoordinates(float depth, const Matrix3x3& intrinsicMatrix, Point2f pixel) {
    const float fx = intrinsicMatrix[0][0];
    const float fy = intrinsicMatrix[1][1];
    const float cx = intrinsicMatrix[0][2];
    const float cy = intrinsicMatrix[1][2];
    return Point3f((pixel.x - cx) * depth / fx, (pixel.y - cy) * depth / fy, depth);
}

RotatedRect scaleRect(const RotatedRect& rect, float scaleFactor) {
    RotatedRect scaled = rect;
    scaled.size.width *= scaleFactor;
    scaled.size.height *= scaleFactor;
    return scaled;
}

SpatialKeypoint createSpatialKeypoint(const Keypoint& keypoint, const Point3f& coordinates) {
    SpatialKeypoint spatial;
    spatial.imageCoordinates = keypoint.imageCoordinates;
    spatial.confidence = keypoint.confidence;
    spatial.label = keypoint.label;
    spatial.labelName = keypoint.labelName;
    spatial.spatialCoordinates = coordinates;
    return spatial;
}

// Leaves the keypoints and the bounding box mapping unset; computeSpatialDetection fills them in
// afterwards.
SpatialImgDetection createSpatialDetection(const ImgDetection& detection, const Point3f& coordinates, const ImgTransformation& transformation) {
    SpatialImgDetection spatial;
    const auto size = transformation.getSize();
    spatial.setBoundingBox(detection.getBoundingBox(), static_cast<unsigned int>(size.first), static_cast<unsigned int>(size.second));
    spatial.label = detection.label;
    spatial.labelName = detection.labelName;
    spatial.confidence = detection.confidence;
    spatial.spatialCoordinates = coordinates;
    return spatial;
}

int samplingStep(std::int32_t stepSize, SpatialLocationCalculatorAlgorithm algorithm, int width, int height) {
    int step = stepSize;
    // Tested before the range check, which would reject -1 as not positive.
    if(stepSize == SpatialLocationCalculatorConfigData::AUTO) {
        step = (algorithm == SpatialLocationCalculatorAlgorithm::MODE || algorithm == SpatialLocationCalculatorAlgorithm::MEDIAN) ? 2 : 1;
    } else if(stepSize <= 0) {
        throw std::invalid_argument(fmt::format("Step size {} is invalid. It must be -1 (automatic) or positive.", stepSize));
    }
    // Integer division makes the limit: a 640x400 frame allows steps up to 199. With step 1 both
    // dimensions must be at least 4, with step 2 at least 6, so very small frames are refused even
    // with the automatic step.
    if(step >= width / 2 || step >= height / 2) {
        throw std::invalid_argument(fmt::format(
            "Step size {} is too large for depth frame size {}x{}. It must be less than half of the depth frame dimensions.", step, width, height));
    }
    return step;
}

// Each entry is measured on its own: its region is clipped to the frame, sampled into a
// DepthStats, and the chosen statistic is projected through the region's centre with the depth
// frame's intrinsics.
void computeSpatialData(const std::shared_ptr<const ImgFrame>& depthFrame,
                        const std::vector<SpatialLocationCalculatorConfigData>& configs,
                        std::vector<SpatialLocations>& results,
                        spdlog::logger& logger) {
    // Comes before any look at the frame, so an empty list reports no error even for an unusable
    // frame.
    if(configs.empty()) {
        logger.debug("Empty config vector!");
        return;
    }
    checkFrameTransformation(*depthFrame, "DepthFrame has invalid Image Transformations. Cannot get intrinsic matrix.");
    const DepthView depth(*depthFrame);
    const int width = depth.width();
    const int height = depth.height();
    const auto intrinsics = depthFrame->transformation.getIntrinsicMatrix();
    const auto widthF = static_cast<float>(width);
    const auto heightF = static_cast<float>(height);

    results.resize(configs.size());
    for(std::size_t i = 0; i < configs.size(); ++i) {
        const auto& entry = configs[i];
        // Runs before the ROI is checked, so an unusable step throws even for an entry whose ROI
        // would be skipped. Entries already handled keep their new records in `results`.
        const int step = samplingStep(entry.stepSize, entry.calculationAlgorithm, width, height);

        const bool normalized = entry.roi.isNormalized();
        const float boundX = normalized ? 1.0f : widthF;
        const float boundY = normalized ? 1.0f : heightF;
        const auto& given = entry.roi;
        // The negated form also rejects NaN. Only the right and bottom edges are tested here; a
        // negative start passes and is clipped by sampledRange.
        if(!(given.x + given.width <= boundX && given.y + given.height <= boundY)) {
            logger.error("ROI x:{} y:{} width:{} height:{} is not a valid rectangle. Out of depth map range: {}x{}", given.x, given.y, given.width, given.height, boundX, boundY);
            // The record is reset rather than skipped, so that results stay matched to entries by
            // position and nothing from an earlier use remains.
            results[i] = SpatialLocations();
            continue;
        }
        const Rect roi = normalized ? given.denormalize(width, height) : given;

        const auto xs = sampledRange(roi.x, roi.x + roi.width, width);
        const auto ys = sampledRange(roi.y, roi.y + roi.height, height);
        DepthStats stats(entry.depthThresholds.lowerThreshold, entry.depthThresholds.upperThreshold, expectedSamples(xs, ys, step));
        // The sampling grid starts at the region's top left pixel: x 100, width 50 and step 2 read
        // columns 100, 102 and so on to 148, which is 25 per row.
        for(int y = ys.first; y < ys.second; y += step) stats.addRow(depth.row(y), xs.first, xs.second, step);

        SpatialLocations& record = results[i];
        record.config = entry;
        record.depthAverage = stats.calculateDepth(SpatialLocationCalculatorAlgorithm::AVERAGE);
        record.depthMode = 0.0f;
        record.depthMedian = 0.0f;
        // Both bounds come from 16-bit samples, so the casts lose nothing. A region with no
        // accepted sample reports 65535 here and 0 as its maximum.
        record.depthMin = static_cast<std::uint16_t>(stats.min);
        record.depthMax = static_cast<std::uint16_t>(stats.max);
        record.depthAveragePixelCount = stats.count;
        const float z = stats.calculateDepth(entry.calculationAlgorithm);
        // Uses the region as requested, not the clipped part, so an ROI reaching past the left
        // edge is projected through its own centre.
        const Point2f centre(roi.x + roi.width * 0.5f, roi.y + roi.height * 0.5f);
        record.spatialCoordinates = calculateSpatialCoordinates(z, intrinsics, centre);
        logger.trace("Calculated spatial coordinates: {} {} {}", record.spatialCoordinates.x, record.spatialCoordinates.y, record.spatialCoordinates.z);
    }
}

// Complements computeSpatialDetections, which sets only the list of detections. When the mask is
// not passed on, the mask fields of `out` keep what they held.
void carryDetectionsMessage(const ImgDetections& detections, const SpatialLocationCalculatorConfig& config, SpatialImgDetections& out) {
    if(config.segmentationPassthrough && !detections.getData().empty()) {
        out.data = detections.data;
        // The size travels with the bytes, since the mask cannot be indexed without its width.
        out.segmentationMaskWidth = detections.getSegmentationMaskWidth();
        out.segmentationMaskHeight = detections.getSegmentationMaskHeight();
    }
    out.setBufferMetadataFrom(&detections);
    out.transformation = detections.transformation;
}

void computeSpatialDetections(const ImgFrame& depthFrame,
                              const SpatialLocationCalculatorConfig& config,
                              const ImgDetections& detections,
                              SpatialImgDetections& out,
                              spdlog::logger& logger) {
    const auto& transformation = detections.transformation;
    // The null test has to come first, as the lines after it dereference the transformation.
    if(!transformation) throw std::runtime_error("No transformation set on ImgDetections. Cannot compute spatial coordinates.");
    if(!transformation->isValid()) throw std::runtime_error("ImgDetections has invalid Image Transformations. Cannot map segmentation mask to depth frame.");
    checkFrameTransformation(depthFrame, "DepthFrame has invalid Image Transformations. Cannot map segmentation mask to depth frame.");
    if(!transformation->isAlignedTo(depthFrame.transformation)) {
        logger.warn(
            "DepthFrame and ImgDetections transformations are not aligned and processing may be slowed down due to need for remapping points. Consider using "
            "Align node beforehand.");
    }
    const auto& inputs = detections.detections;
    // Resized before the early return, so that a message without detections also clears what `out`
    // held.
    out.detections.resize(inputs.size());
    // Returns before the payload and the step are checked, so those errors arise only when there
    // is something to measure.
    if(inputs.empty()) return;

    const DepthView depth(depthFrame);
    const int step = samplingStep(config.globalStepSize, config.globalCalculationAlgorithm, depth.width(), depth.height());
    // An empty span switches the ownership test off in MaskTest, so turning segmentation off and
    // receiving no mask behave alike: the whole box is measured.
    const span<const std::uint8_t> mask = config.useSegmentation ? detections.getData() : span<const std::uint8_t>();
    // Capped because MaskTest works with int coordinates; a plain cast of a larger size could turn
    // negative.
    const auto maskWidth = static_cast<int>(std::min<std::size_t>(detections.getSegmentationMaskWidth(), INT32_MAX));
    const auto maskHeight = static_cast<int>(std::min<std::size_t>(detections.getSegmentationMaskHeight(), INT32_MAX));
    for(std::size_t i = 0; i < inputs.size(); ++i) {
        // `i` is both the output position and the value looked for in the mask, so the detections
        // must be passed in message order, without filtering or sorting.
        out.detections[i] = computeSpatialDetection(
            depth, depthFrame.transformation, inputs[i], mask, config, step, static_cast<int>(i), *transformation, maskWidth, maskHeight);
    }
}

// Works in two images: depth is sampled in depth frame pixels, while the centres are carried back
// to the detections' image and projected with that image's intrinsics. The two images coincide
// when `aligned` is true, and then no point is remapped.
SpatialImgDetection computeSpatialDetection(const DepthView& depth,
                                            const ImgTransformation& depthTransformation,
                                            const ImgDetection& detection,
                                            span<const std::uint8_t> mask,
                                            const SpatialLocationCalculatorConfig& config,
                                            int step,
                                            int index,
                                            const ImgTransformation& detectionsTransformation,
                                            int maskWidth,
                                            int maskHeight) {
    const int width = depth.width();
    const int height = depth.height();
    const auto sourceSize = detectionsTransformation.getSize();
    const auto sourceWidth = static_cast<unsigned int>(sourceSize.first);
    const auto sourceHeight = static_cast<unsigned int>(sourceSize.second);
    const bool aligned = detectionsTransformation.isAlignedTo(depthTransformation);
    const MaskTest maskTest(mask, maskWidth, maskHeight, aligned, depthTransformation, detectionsTransformation);
    const auto algorithm = config.globalCalculationAlgorithm;
    const auto intrinsics = detectionsTransformation.getIntrinsicMatrix();

    // The rectangle recorded as the detection's depth region, in the box's own normalization.
    const RotatedRect box = scaleRect(detection.getBoundingBox(), config.bBoxScaleFactor);
    const bool normalized = box.isNormalized();
    std::array<float, 4> outer{};
    if(normalized) {
        // The outer rectangle of a rotated box has to be found in pixels, because normalized axes
        // have different scales. In a 1920x1080 image a box of 0.1 by 0.1 is 192 by 108 pixels;
        // turned by 90 degrees it spans 108 by 192, or about 0.056 by 0.178, not 0.1 by 0.1.
        outer = box.denormalize(sourceWidth, sourceHeight).getOuterRect();
        outer[0] /= static_cast<float>(sourceWidth);
        outer[2] /= static_cast<float>(sourceWidth);
        outer[1] /= static_cast<float>(sourceHeight);
        outer[3] /= static_cast<float>(sourceHeight);
    } else {
        outer = box.getOuterRect();
    }

    if(width == 0 || height == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
    RotatedRect depthBox = aligned ? box : detectionsTransformation.remapRectTo(depthTransformation, box);
    // Brought to pixels whichever way the box arrived, since sampledRange and the centre below
    // work in depth pixels.
    if(depthBox.isNormalized()) depthBox = depthBox.denormalize(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    // The upright rectangle around the box is sampled, so for a rotated box its corners count as
    // well unless the mask excludes them.
    const auto bounds = depthBox.getOuterRect();
    const auto xs = sampledRange(bounds[0], bounds[2], width);
    const auto ys = sampledRange(bounds[1], bounds[3], height);

    DepthStats stats(config.globalLowerThreshold, config.globalUpperThreshold, expectedSamples(xs, ys, step));
    for(int y = ys.first; y < ys.second; y += step) {
        for(int x = xs.first; x < xs.second; x += step) {
            // Goes pixel by pixel instead of using addRow, because ownership must be asked for
            // each position.
            if(maskTest.owns(x, y, index)) stats.addPixel(depth.at(x, y));
        }
    }
    const float z = stats.calculateDepth(algorithm);
    // Must happen before the projection, as `intrinsics` belongs to the detections' image and not
    // to the depth frame.
    const Point2f centre = toDetectionsImage(Point2f(depthBox.center.x, depthBox.center.y), aligned, depthTransformation, detectionsTransformation);
    SpatialImgDetection result = createSpatialDetection(detection, calculateSpatialCoordinates(z, intrinsics, centre), detectionsTransformation);

    if(config.calculateSpatialKeypoints) {
        std::vector<SpatialKeypoint> spatialKeypoints;
        const auto radius = static_cast<float>(config.globalKeypointRadius);
        for(const auto& keypoint : detection.getKeypoints()) {
            const Point2f at(keypoint.imageCoordinates.x * static_cast<float>(width), keypoint.imageCoordinates.y * static_cast<float>(height));
            const auto kxs = sampledRange(at.x - radius, at.x + radius, width);
            const auto kys = sampledRange(at.y - radius, at.y + radius, height);
            // Keypoint regions are read at every pixel, whatever `step` is. The reservation is for
            // the square around the point, which is at least what the disc can keep.
            DepthStats keypointStats(config.globalLowerThreshold, config.globalUpperThreshold, expectedSamples(kxs, kys, 1));
            for(int y = kys.first; y < kys.second; ++y) {
                for(int x = kxs.first; x < kxs.second; ++x) {
                    // Cuts the square down to a disc. The distance comes first so that pixels
                    // outside the disc skip the mask lookup, which may include a remapping.
                    if(std::hypot(at.x - static_cast<float>(x), at.y - static_cast<float>(y)) <= radius && maskTest.owns(x, y, index)) {
                        keypointStats.addPixel(depth.at(x, y));
                    }
                }
            }
            const float keypointZ = keypointStats.calculateDepth(algorithm);
            const Point2f keypointCentre = toDetectionsImage(at, aligned, depthTransformation, detectionsTransformation);
            // A keypoint with no accepted depth is still added, with depth 0, so the spatial
            // keypoints match the detection's by position.
            spatialKeypoints.push_back(createSpatialKeypoint(keypoint, calculateSpatialCoordinates(keypointZ, intrinsics, keypointCentre)));
        }
        result.setKeypoints(spatialKeypoints);
    }

    auto& mapping = result.boundingBoxMapping;
    // getOuterRect gives two corners, while Rect takes a corner and a size. The values stay
    // normalized if the box was, and include the scale factor.
    mapping.roi = Rect(outer[0], outer[1], outer[2] - outer[0], outer[3] - outer[1]);
    mapping.depthThresholds.lowerThreshold = config.globalLowerThreshold;
    mapping.depthThresholds.upperThreshold = config.globalUpperThreshold;
    mapping.calculationAlgorithm = algorithm;
    mapping.stepSize = SpatialLocationCalculatorConfigData::AUTO;
    return result;
}

}  // namespace SpatialUtils
}  // namespace utilities
}  // namespace zel
