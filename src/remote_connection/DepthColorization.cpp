// Depth colourisation: invalid pixels masked, bounds given or taken from robust percentiles,
// values scaled to 0..255 and colour-mapped.
#include "zelvio/remote_connection/DepthColorization.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace zel {
namespace utility {

namespace {

cv::Mat black(const cv::Mat& like) {
    return cv::Mat::zeros(like.rows, like.cols, CV_8UC3);
}

// Valid: above 0 and finite.
cv::Mat invalidMask(const cv::Mat& depth) {
    cv::Mat finite;
    cv::inRange(depth, cv::Scalar(-FLT_MAX), cv::Scalar(FLT_MAX), finite);
    cv::Mat notPositive = depth <= 0;
    cv::Mat invalid;
    cv::bitwise_or(notPositive, ~finite, invalid);
    return invalid;
}

// The 3rd and 95th percentiles of the valid values, by index round((n - 1) x p) of the sorted values.
bool percentileBounds(const cv::Mat& depth, const cv::Mat& invalid, float& lo, float& hi) {
    const auto n = static_cast<std::size_t>(depth.total()) - static_cast<std::size_t>(cv::countNonZero(invalid));
    if(n == 0) return false;
    std::vector<float> values;
    values.reserve(n);
    for(int y = 0; y < depth.rows; ++y) {
        const auto* row = depth.ptr<float>(y);
        const auto* bad = invalid.ptr<std::uint8_t>(y);
        for(int x = 0; x < depth.cols; ++x) {
            if(bad[x] == 0) values.push_back(row[x]);
        }
    }
    std::sort(values.begin(), values.end());
    const auto index = [n](double p) { return static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * p + 0.5)); };
    lo = values[index(0.03)];
    hi = values[index(0.95)];
    return lo < hi;
}

cv::Mat colorize(const cv::Mat& input, float min, float max, cv::ColormapTypes colormap, bool logScale) {
    if(input.empty() || input.channels() != 1) return black(input);
    cv::Mat depth;
    input.convertTo(depth, CV_32F);
    const cv::Mat invalid = invalidMask(depth);
    if(!(min < max) && !percentileBounds(depth, invalid, min, max)) return black(input);

    // Scaled to 0..255 pixel by pixel in single precision, rounded to nearest (halves to even) and
    // saturated, as an 8-bit conversion does.
    cv::Mat bytes(depth.size(), CV_8U);
    float offset = min;
    float s = 255.0f / (max - min);
    if(logScale) {
        offset = std::log(min + 0.000001f);
        const float logMax = std::log(max + 0.000001f);
        if(!(offset < logMax)) return black(input);
        s = 255.0f / (logMax - offset);
    }
    for(int y = 0; y < depth.rows; ++y) {
        const auto* row = depth.ptr<float>(y);
        const auto* bad = invalid.ptr<std::uint8_t>(y);
        auto* out = bytes.ptr<std::uint8_t>(y);
        for(int x = 0; x < depth.cols; ++x) {
            if(bad[x] != 0) {
                out[x] = 0;  // painted black below
                continue;
            }
            const float value = logScale ? std::log(row[x] + 0.000001f) : row[x];
            // Clamped first: a huge value must saturate to 255, not overflow the rounding.
            out[x] = cv::saturate_cast<std::uint8_t>(std::min(std::max((value - offset) * s, -1.0f), 256.0f));
        }
    }
    cv::Mat colour;
    cv::applyColorMap(bytes, colour, colormap);
    colour.setTo(cv::Scalar(0, 0, 0), invalid);
    return colour;
}

}  // namespace

cv::Mat colorizeDepthFrame(const cv::Mat& depth, float min, float max, cv::ColormapTypes colormap, bool logScale) {
    try {
        return colorize(depth, min, max, colormap, logScale);
    } catch(const cv::Exception&) {
        return black(depth);
    }
}

ImgFrame colorizeDepthFrame(const ImgFrame& frame, float min, float max, cv::ColormapTypes colormap, bool logScale) {
    ImgFrame copy = frame;
    const cv::Mat colour = colorizeDepthFrame(copy.getCvFrame(), min, max, colormap, logScale);
    ImgFrame out;
    out.setMetadata(frame);
    out.setCvFrame(colour, ImgFrame::Type::BGR888i);
    return out;
}

}  // namespace utility
}  // namespace zel
