// Layer choice, storage-order repair, top-k, suppression and the detections written from candidates.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "pipeline/node/host/detection/DetectionParserUtils.hpp"

namespace zel {
namespace utilities {
namespace DetectionParserUtils {

namespace {

using Order = TensorInfo::StorageOrder;

// Used as a strict "comes before": std::sort then yields descending confidence, while the heap
// functions put the least confident element at the front.
bool moreConfident(const DetectionCandidate& a, const DetectionCandidate& b) {
    return a.confidence > b.confidence;
}

}  // namespace

std::vector<std::string> resolveLayerNames(const NNData& nnData, const std::vector<std::string>& names, const std::string& keyword) {
    // Names that were passed in go through the same keyword test as the message's own, so a
    // configured name without the keyword is dropped.
    const std::vector<std::string> candidates = names.empty() ? nnData.getAllLayerNames() : names;
    std::vector<std::string> kept;
    for(const auto& name : candidates) {
        if(name.find(keyword) != std::string::npos) kept.push_back(name);
    }
    // The position in this list becomes the layer index, so sorting keeps it independent of the
    // order the names arrive in. The comparison is by bytes: "output10_yolo" lands before
    // "output2_yolo". A name given twice stays twice.
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::optional<unsigned> channelCount(std::int64_t perGroup, std::uint64_t groups) {
    std::int64_t count = 0;
    // The order of the tests matters: groups is bounded before the cast to signed, and count is
    // compared only once the multiplication is known not to have overflowed. For example 3 x 17
    // gives 51, while 2147483647 x 3 fits 64 bits but exceeds int and gives nothing.
    // keypointDecode passes the largest 64-bit value for a negative keypoint count, which is
    // refused here.
    if(perGroup < 0 || groups > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
       || __builtin_mul_overflow(perGroup, static_cast<std::int64_t>(groups), &count) || count > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(count);
}

// channelIndex is where the declared order keeps its channels and must lie in 0 to 2. A repair
// changes only the order, never the dimensions: {85, 20, 20} declared HWC with 85 channels
// expected fails at index 2, matches at index 0 and becomes CHW.
bool checkAndFix3DTensorOrder(TensorInfo& tensor, int channelIndex, unsigned expectedChannels, spdlog::logger& logger) {
    if(tensor.dims.size() != 3) {
        logger.error("Expected a three dimensional NN output tensor but got {}D. Tensor order cannot be determined. Skipping.", tensor.dims.size());
        return false;
    }
    // The declared order wins when several dimensions have the expected count, so {85, 85, 20}
    // declared HCW stays HCW.
    if(tensor.dims[static_cast<std::size_t>(channelIndex)] == expectedChannels) return true;
    // The first dimension that has the expected count is taken as the channels.
    if(tensor.dims[0] == expectedChannels) {
        tensor.order = Order::CHW;
    } else if(tensor.dims[2] == expectedChannels) {
        tensor.order = Order::HWC;
    } else if(tensor.dims[1] == expectedChannels) {
        tensor.order = Order::HCW;
    } else {
        return false;
    }
    return true;
}

// The four dimensional counterpart, with channelIndex from 1 to 3. The search leaves out dimension
// 0, so a batch size that equals the channel count is not mistaken for channels. With {1, 20, 85,
// 85} declared NCHW and 85 expected, the last dimension is tried before the third and the order
// becomes NHWC.
bool checkAndFix4DTensorOrder(TensorInfo& tensor, int channelIndex, unsigned expectedChannels, spdlog::logger& logger) {
    if(tensor.dims.size() != 4) {
        logger.error("Expected a four dimensional tensor but got {}D. Tensor order cannot be determined. Skipping.", tensor.dims.size());
        return false;
    }
    if(tensor.dims[static_cast<std::size_t>(channelIndex)] == expectedChannels) return true;
    if(tensor.dims[1] == expectedChannels) {
        tensor.order = Order::NCHW;
    } else if(tensor.dims[3] == expectedChannels) {
        tensor.order = Order::NHWC;
    } else if(tensor.dims[2] == expectedChannels) {
        tensor.order = Order::NHCW;
    } else {
        return false;
    }
    return true;
}

bool isTensorOrderValid(TensorInfo& tensor, unsigned expectedChannels, spdlog::logger& logger) {
    // A repair stays within the declared rank: a tensor of four dimensions declared HWC is
    // refused, not turned into NHWC.
    switch(tensor.order) {
        case Order::HWC:
            return checkAndFix3DTensorOrder(tensor, 2, expectedChannels, logger);
        case Order::HCW:
            return checkAndFix3DTensorOrder(tensor, 1, expectedChannels, logger);
        case Order::CHW:
            return checkAndFix3DTensorOrder(tensor, 0, expectedChannels, logger);
        case Order::NHWC:
            return checkAndFix4DTensorOrder(tensor, 3, expectedChannels, logger);
        case Order::NHCW:
            return checkAndFix4DTensorOrder(tensor, 2, expectedChannels, logger);
        case Order::NCHW:
            return checkAndFix4DTensorOrder(tensor, 1, expectedChannels, logger);
        default:
            logger.error("Invalid storage order for the NN output tensor. Skipping.");
            return false;
    }
}

void topKFilter(std::vector<DetectionCandidate>& candidates, int k) {
    // Raising k to 0 before the cast matters, as a negative value would become a huge unsigned
    // count and keep everything.
    const auto count = std::min(static_cast<std::size_t>(std::max(k, 0)), candidates.size());
    const auto kept = candidates.begin() + static_cast<std::ptrdiff_t>(count);
    // The heap code below reads front() and writes to kept - 1, so it needs at least one kept
    // element.
    if(count == 0) {
        candidates.clear();
        return;
    }
    // A heap of the k best with the least confident on top; only a strictly better one displaces it.
    std::make_heap(candidates.begin(), kept, moreConfident);
    // With k = 2 and confidences 0.5, 0.9, 0.7 the heap starts with 0.5 on top; 0.7 beats it and
    // takes its place, leaving 0.9 and 0.7.
    for(auto later = kept; later != candidates.end(); ++later) {
        if(later->confidence > candidates.front().confidence) {
            // Moves the least confident to kept - 1, outside the remaining heap, so that slot can
            // be overwritten and then pushed back in.
            std::pop_heap(candidates.begin(), kept, moreConfident);
            *(kept - 1) = std::move(*later);
            std::push_heap(candidates.begin(), kept, moreConfident);
        }
    }
    std::sort_heap(candidates.begin(), kept, moreConfident);
    candidates.erase(kept, candidates.end());
}

float YoloIntersectionOverUnion(const DetectionCandidate& a, const DetectionCandidate& b) {
    const float overlapWidth = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
    const float overlapHeight = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
    // Each side is tested by itself because two negative ones would multiply to a positive area:
    // boxes apart by 2 and 3 would seem to share 6.
    const float intersection = overlapWidth < 0.0f || overlapHeight < 0.0f ? 0.0f : overlapWidth * overlapHeight;
    const float areaA = (a.xmax - a.xmin) * (a.ymax - a.ymin);
    const float areaB = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    // Two 2 x 2 boxes shifted by 1 along x share 2, so the ratio is 2 / (4 + 4 - 2), about 0.33.
    return intersection / (areaA + areaB - intersection);
}

std::vector<DetectionCandidate> nonMaximumSuppression(std::vector<DetectionCandidate>& candidates, float iouThreshold) {
    std::vector<DetectionCandidate> kept;
    if(candidates.empty()) return kept;
    // Reorders the caller's vector. The sort is not stable, so which of two equally confident
    // boxes comes first is unspecified.
    std::sort(candidates.begin(), candidates.end(), moreConfident);
    const std::size_t count = candidates.size();
    std::vector<std::uint8_t> suppressed(count, 0);
    std::vector<float> areas(count);
    for(std::size_t i = 0; i < count; ++i) {
        const auto& c = candidates[i];
        areas[i] = (c.xmax - c.xmin) * (c.ymax - c.ymin);
    }
    for(std::size_t i = 0; i < count; ++i) {
        // A dropped box drops no others: if A overlaps B and B overlaps C, but A and C are apart,
        // C is kept.
        if(suppressed[i] != 0) continue;
        const auto& best = candidates[i];
        kept.push_back(best);
        for(std::size_t j = i + 1; j < count; ++j) {
            if(suppressed[j] != 0) continue;
            const auto& other = candidates[j];
            // The same ratio as YoloIntersectionOverUnion, with the areas worked out once.
            const float overlapWidth = std::min(best.xmax, other.xmax) - std::max(best.xmin, other.xmin);
            const float overlapHeight = std::min(best.ymax, other.ymax) - std::max(best.ymin, other.ymin);
            const float intersection = overlapWidth < 0.0f || overlapHeight < 0.0f ? 0.0f : overlapWidth * overlapHeight;
            const float ratio = intersection / (areas[i] + areas[j] - intersection);
            // A NaN ratio, from two boxes of zero area, compares false, so neither drops the
            // other.
            if(ratio >= iouThreshold) suppressed[j] = 1;
        }
    }
    return kept;
}

void createImgDetections(const std::vector<DetectionCandidate>& candidates, ImgDetections& detections, unsigned width, unsigned height, BoxUnits units) {
    if(candidates.empty()) return;
    if(width == 0 || height == 0) throw std::runtime_error("Width and height must be non-zero to denormalize RotatedRect");
    // Filled apart from the result, so an exception during conversion leaves detections as it was.
    // The candidates' order is preserved, and keypointDecode depends on it when it pairs candidate
    // i with detection i.
    std::vector<ImgDetection> made;
    made.reserve(candidates.size());
    for(const auto& candidate : candidates) {
        // Swapped corners are put in order first, which keeps the width and height from going
        // negative.
        const float x0 = std::min(candidate.xmin, candidate.xmax);
        const float x1 = std::max(candidate.xmin, candidate.xmax);
        const float y0 = std::min(candidate.ymin, candidate.ymax);
        const float y1 = std::max(candidate.ymin, candidate.ymax);
        const float w = x1 - x0;
        const float h = y1 - y0;
        float cx = x0 + w / 2.0f;
        float cy = y0 + h / 2.0f;
        float sw = w;
        float sh = h;
        // Decided for each box separately, from its right and bottom edges. With Pixels, even a
        // box within the first pixel is divided. At an image width of 640, edges 64 and 192 give
        // centre 128 and width 128, both stored as 0.2.
        const bool normalised = units == BoxUnits::Guess && x0 + w <= 1.0f && y0 + h <= 1.0f;
        if(!normalised) {
            const auto fw = static_cast<float>(width);
            const auto fh = static_cast<float>(height);
            cx /= fw;
            cy /= fh;
            sw /= fw;
            sh /= fh;
        }
        const RotatedRect box(Point2f(cx, cy, true), Size2f(sw, sh, true), 0.0f);
        ImgDetection detection;
        detection.setBoundingBox(box, width, height);
        detection.confidence = candidate.confidence;
        detection.label = static_cast<std::uint32_t>(candidate.label);
        if(candidate.labelName) detection.labelName = *candidate.labelName;
        made.push_back(std::move(detection));
    }
    detections.detections.insert(detections.detections.end(), made.begin(), made.end());
}

}  // namespace DetectionParserUtils
}  // namespace utilities
}  // namespace zel
