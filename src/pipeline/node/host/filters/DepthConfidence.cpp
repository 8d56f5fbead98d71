// Confidence c = a / sqrt(d / 2) x 100 per pixel, in single precision step by step.
#include "DepthConfidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>

namespace zel {
namespace impl {

namespace {

std::size_t bytesPerPixel(const ImgFrame& frame) {
    switch(frame.getType()) {
        case ImgFrame::Type::RAW8: return 1;
        case ImgFrame::Type::RAW16: return 2;
        default: throw std::runtime_error("DepthConfidenceFilter: Unsupported frame type. Supported types are RAW8 and RAW16.");
    }
}

// Packed pixels [first, first + count) as floats, exactly.
void toFloats(const std::uint8_t* data, std::size_t bpp, std::size_t first, std::size_t count, float* out) {
    if(bpp == 2) {
        for(std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, data + 2 * (first + i), 2);
            out[i] = static_cast<float>(v);
        }
    } else {
        for(std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(data[first + i]);
    }
}

// Pixels are worked on in blocks small enough to stay in the cache; the square roots of a block go
// through OpenCV's vector square root, which rounds exactly as the scalar one does.
constexpr std::size_t Block = 1024;

}  // namespace

bool applyDepthConfidence(const ImgFrame& depth, const ImgFrame& amplitude, ImgFrame& filteredDepth, ImgFrame& confidence, float threshold) {
    // Every frame's type is checked, in argument order, before anything is read.
    const std::size_t depthBpp = bytesPerPixel(depth);
    const std::size_t amplitudeBpp = bytesPerPixel(amplitude);
    for(const ImgFrame* output : {&filteredDepth, &confidence}) (void)bytesPerPixel(*output);
    const std::size_t pixels = static_cast<std::size_t>(depth.getWidth()) * depth.getHeight();
    if(filteredDepth.getData().size() / 2 < pixels || confidence.getData().size() / 2 < pixels) {
        throw std::runtime_error("DepthConfidenceFilter: output frames must hold width x height 16-bit pixels");
    }
    if(depth.getData().size() / depthBpp < pixels || amplitude.getData().size() / amplitudeBpp < pixels) return false;

    const std::uint8_t* depthData = depth.getData().data();
    const std::uint8_t* amplitudeData = amplitude.getData().data();
    std::uint8_t* filteredData = filteredDepth.getData().data();
    std::uint8_t* levelData = confidence.getData().data();
    float d[Block];
    float a[Block];
    float half[Block];
    float root[Block];
    std::uint16_t levels[Block];
    std::uint16_t kept[Block];
    for(std::size_t first = 0; first < pixels; first += Block) {
        const std::size_t count = std::min(Block, pixels - first);
        toFloats(depthData, depthBpp, first, count, d);
        toFloats(amplitudeData, amplitudeBpp, first, count, a);
        for(std::size_t i = 0; i < count; ++i) half[i] = d[i] * 0.5f;
        const cv::Mat halfRow(1, static_cast<int>(count), CV_32F, half);
        cv::Mat rootRow(1, static_cast<int>(count), CV_32F, root);
        cv::sqrt(halfRow, rootRow);
        for(std::size_t i = 0; i < count; ++i) {
            const bool measured = !(a[i] < 1e-12f) && !(d[i] < 1e-12f);
            const float compared = measured ? (a[i] / root[i]) * 100.0f : 6553500.0f;
            // A confidence too large for 16 bits reads as the largest one, never as "none".
            const float capped = compared < static_cast<float>(kNoConfidence - 1) ? compared : static_cast<float>(kNoConfidence - 1);
            levels[i] = measured ? static_cast<std::uint16_t>(capped) : kNoConfidence;
            kept[i] = threshold > compared ? 0 : static_cast<std::uint16_t>(d[i]);
        }
        std::memcpy(levelData + 2 * first, levels, 2 * count);
        std::memcpy(filteredData + 2 * first, kept, 2 * count);
    }
    return true;
}

}  // namespace impl
}  // namespace zel
