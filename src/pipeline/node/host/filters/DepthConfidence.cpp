// Confidence c = a / sqrt(d / 2) x 100 per pixel, in single precision step by step.
#include "DepthConfidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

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

// Pixels are worked on in blocks small enough to stay in the cache.
constexpr std::size_t Block = 1024;

constexpr float kUnmeasured = 6553500.0f;

// One pixel: its confidence level and its kept depth.
void confidenceOf(float d, float a, float threshold, std::uint16_t& level, std::uint16_t& kept) {
    const bool measured = !(a < 1e-12f) && !(d < 1e-12f);
    const float compared = measured ? (a / std::sqrt(d * 0.5f)) * 100.0f : kUnmeasured;
    // A confidence too large for 16 bits reads as the largest one, never as "none".
    const float capped = compared < static_cast<float>(kNoConfidence - 1) ? compared : static_cast<float>(kNoConfidence - 1);
    level = measured ? static_cast<std::uint16_t>(capped) : kNoConfidence;
    kept = threshold > compared ? 0 : static_cast<std::uint16_t>(d);
}

// Pixels [0, count) of a block, four at a time in OpenCV's vector types, the rest one by one. Every
// step rounds as the scalar one does (the square root and the division are IEEE operations), and
// the inputs are whole numbers, never NaN: "not below 1e-12" is "at least 1e-12", the cap a minimum.
void confidenceBlock(const float* d, const float* a, float threshold, std::size_t count, std::uint16_t* levels, std::uint16_t* kept) {
    std::size_t i = 0;
#if CV_SIMD128
    const cv::v_float32x4 tiny = cv::v_setall_f32(1e-12f);
    const cv::v_float32x4 half = cv::v_setall_f32(0.5f);
    const cv::v_float32x4 hundred = cv::v_setall_f32(100.0f);
    const cv::v_float32x4 unmeasured = cv::v_setall_f32(kUnmeasured);
    const cv::v_float32x4 cap = cv::v_setall_f32(static_cast<float>(kNoConfidence - 1));
    const cv::v_float32x4 limit = cv::v_setall_f32(threshold);
    const cv::v_int32x4 none = cv::v_setall_s32(kNoConfidence);
    const cv::v_int32x4 zero = cv::v_setzero_s32();
    const auto four = [&](std::size_t at, cv::v_int32x4& level, cv::v_int32x4& depth) {
        const cv::v_float32x4 dv = cv::v_load(d + at);
        const cv::v_float32x4 av = cv::v_load(a + at);
        const cv::v_float32x4 measured = (av >= tiny) & (dv >= tiny);
        const cv::v_float32x4 compared = cv::v_select(measured, (av / cv::v_sqrt(dv * half)) * hundred, unmeasured);
        level = cv::v_select(cv::v_reinterpret_as_s32(measured), cv::v_trunc(cv::v_min(compared, cap)), none);
        depth = cv::v_select(cv::v_reinterpret_as_s32(limit > compared), zero, cv::v_trunc(dv));
    };
    for(; i + 8 <= count; i += 8) {
        cv::v_int32x4 level0, level1, depth0, depth1;
        four(i, level0, depth0);
        four(i + 4, level1, depth1);
        cv::v_store(levels + i, cv::v_pack_u(level0, level1));
        cv::v_store(kept + i, cv::v_pack_u(depth0, depth1));
    }
#endif
    for(; i < count; ++i) confidenceOf(d[i], a[i], threshold, levels[i], kept[i]);
}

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
    std::uint16_t levels[Block];
    std::uint16_t kept[Block];
    for(std::size_t first = 0; first < pixels; first += Block) {
        const std::size_t count = std::min(Block, pixels - first);
        toFloats(depthData, depthBpp, first, count, d);
        toFloats(amplitudeData, amplitudeBpp, first, count, a);
        confidenceBlock(d, a, threshold, count, levels, kept);
        std::memcpy(levelData + 2 * first, levels, 2 * count);
        std::memcpy(filteredData + 2 * first, kept, 2 * count);
    }
    return true;
}

}  // namespace impl
}  // namespace zel
