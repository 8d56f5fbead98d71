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

constexpr double LowPercentile = 0.03;
constexpr double HighPercentile = 0.95;

// Index round((n - 1) x p) of n sorted values.
std::size_t percentileIndex(std::size_t n, double p) {
    return static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * p + 0.5));
}

// For 8- and 16-bit input: the values found by counting, in one pass and without a copy. The valid
// values are 1 .. 65535, so the value at a sorted index is the first whose running count passes it.
bool countedBounds(const cv::Mat& input, float& lo, float& hi) {
    std::vector<std::size_t> counts(input.depth() == CV_8U ? 256 : 65536, 0);
    for(int y = 0; y < input.rows; ++y) {
        if(input.depth() == CV_8U) {
            const auto* row = input.ptr<std::uint8_t>(y);
            for(int x = 0; x < input.cols; ++x) ++counts[row[x]];
        } else {
            const auto* row = input.ptr<std::uint16_t>(y);
            for(int x = 0; x < input.cols; ++x) ++counts[row[x]];
        }
    }
    const std::size_t n = input.total() - counts[0];
    if(n == 0) return false;
    const std::size_t wanted[] = {percentileIndex(n, LowPercentile), percentileIndex(n, HighPercentile)};
    float* const bounds[] = {&lo, &hi};
    std::size_t seen = 0;
    std::size_t next = 0;
    for(std::size_t value = 1; value < counts.size() && next < 2; ++value) {
        seen += counts[value];
        while(next < 2 && seen > wanted[next]) *bounds[next++] = static_cast<float>(value);
    }
    return lo < hi;
}

// For other input: the 3rd and 95th percentiles of the valid values, by index round((n - 1) x p) of
// the sorted values (two partial selections give the same elements as a full sort).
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
    // The upper index first; the lower one then selects among the values before it.
    const auto low = values.begin() + static_cast<std::ptrdiff_t>(percentileIndex(n, LowPercentile));
    const auto high = values.begin() + static_cast<std::ptrdiff_t>(percentileIndex(n, HighPercentile));
    std::nth_element(values.begin(), high, values.end());
    std::nth_element(values.begin(), low, high);
    lo = *low;
    hi = *high;
    return lo < hi;
}

// One value scaled to 0..255 in single precision, rounded to nearest (halves to even) and
// saturated, as an 8-bit conversion does.
struct Scale {
    float offset;
    float s;
    bool logScale;
    std::uint8_t operator()(float raw) const {
        const float value = logScale ? std::log(raw + 0.000001f) : raw;
        // Clamped first: a huge value must saturate to 255, not overflow the rounding.
        return cv::saturate_cast<std::uint8_t>(std::min(std::max((value - offset) * s, -1.0f), 256.0f));
    }
};

// 8- and 16-bit input has at most 65536 values, each exact as a float: the byte of every possible
// value is computed once, and each pixel looks its value up. Only 0 is invalid there.
cv::Mat integerBytes(const cv::Mat& input, const Scale& scale) {
    const bool wide = input.depth() == CV_16U;
    std::vector<std::uint8_t> table(wide ? 65536 : 256);
    table[0] = 0;  // painted black below
    for(std::size_t value = 1; value < table.size(); ++value) table[value] = scale(static_cast<float>(value));
    cv::Mat bytes(input.size(), CV_8U);
    for(int y = 0; y < input.rows; ++y) {
        auto* out = bytes.ptr<std::uint8_t>(y);
        if(wide) {
            const auto* row = input.ptr<std::uint16_t>(y);
            for(int x = 0; x < input.cols; ++x) out[x] = table[row[x]];
        } else {
            const auto* row = input.ptr<std::uint8_t>(y);
            for(int x = 0; x < input.cols; ++x) out[x] = table[row[x]];
        }
    }
    return bytes;
}

cv::Mat colorize(const cv::Mat& input, float min, float max, cv::ColormapTypes colormap, bool logScale) {
    if(input.empty() || input.channels() != 1) return black(input);
    const bool integer = input.depth() == CV_8U || input.depth() == CV_16U;
    cv::Mat depth;
    cv::Mat invalid;
    if(integer) {
        // Always finite: only 0 is no value.
        cv::compare(input, 0, invalid, cv::CMP_EQ);
        if(!(min < max) && !countedBounds(input, min, max)) return black(input);
    } else {
        input.convertTo(depth, CV_32F);
        invalid = invalidMask(depth);
        if(!(min < max) && !percentileBounds(depth, invalid, min, max)) return black(input);
    }

    Scale scale{min, 255.0f / (max - min), logScale};
    if(logScale) {
        scale.offset = std::log(min + 0.000001f);
        const float logMax = std::log(max + 0.000001f);
        if(!(scale.offset < logMax)) return black(input);
        scale.s = 255.0f / (logMax - scale.offset);
    }
    cv::Mat bytes;
    if(integer) {
        bytes = integerBytes(input, scale);
    } else {
        bytes.create(depth.size(), CV_8U);
        for(int y = 0; y < depth.rows; ++y) {
            const auto* row = depth.ptr<float>(y);
            const auto* bad = invalid.ptr<std::uint8_t>(y);
            auto* out = bytes.ptr<std::uint8_t>(y);
            for(int x = 0; x < depth.cols; ++x) out[x] = bad[x] != 0 ? 0 : scale(row[x]);  // invalid: painted black below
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
