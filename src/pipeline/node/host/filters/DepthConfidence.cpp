// Confidence c = a / sqrt(d / 2) x 100 per pixel, in single precision step by step.
#include "DepthConfidence.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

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

// Packed pixels as floats, exactly.
std::vector<float> floats(const ImgFrame& frame, std::size_t count) {
    std::vector<float> values(count);
    const auto* data = frame.getData().data();
    if(bytesPerPixel(frame) == 2) {
        for(std::size_t i = 0; i < count; ++i) {
            std::uint16_t v;
            std::memcpy(&v, data + 2 * i, 2);
            values[i] = static_cast<float>(v);
        }
    } else {
        for(std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(data[i]);
    }
    return values;
}

void store16(ImgFrame& frame, std::size_t index, std::uint16_t value) {
    std::memcpy(frame.getData().data() + 2 * index, &value, 2);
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

    const auto d = floats(depth, pixels);
    const auto a = floats(amplitude, pixels);
    for(std::size_t i = 0; i < pixels; ++i) {
        float compared = 6553500.0f;
        std::uint16_t level = kNoConfidence;
        if(!(a[i] < 1e-12f) && !(d[i] < 1e-12f)) {
            const float half = d[i] * 0.5f;
            const float root = std::sqrt(half);
            const float ratio = a[i] / root;
            compared = ratio * 100.0f;
            // A confidence too large for 16 bits reads as the largest one, never as "none".
            const auto whole = static_cast<std::int64_t>(compared);
            level = static_cast<std::uint16_t>(whole >= kNoConfidence ? kNoConfidence - 1 : whole);
        }
        store16(confidence, i, level);
        store16(filteredDepth, i, threshold > compared ? 0 : static_cast<std::uint16_t>(d[i]));
    }
    return true;
}

}  // namespace impl
}  // namespace zel
