// White balance of a colour sensor: the colour of a black body's light at a temperature, and the
// channel gains of a camera balanced for one temperature that takes the light of another.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zel {
namespace engine {

/// Gains (or colours) of the three channels of a picture, named for the BGR order of its pixels.
struct ChannelGains {
    double blue = 1.0;
    double green = 1.0;
    double red = 1.0;

    bool operator==(const ChannelGains& other) const {
        return blue == other.blue && green == other.green && red == other.red;
    }
    bool operator!=(const ChannelGains& other) const {
        return !(*this == other);
    }
};

/// The temperatures the colour model holds, kelvin; one outside is taken at the nearer end. Below
/// 2000 K a black body's light is so red that its blue falls outside what linear sRGB can show.
constexpr double MinColourTemperature = 2000.0;
constexpr double MaxColourTemperature = 25000.0;

/// The colour of a black body at `kelvin` in linear sRGB, over its green (so green is 1).
ChannelGains blackBodyColour(double kelvin);

/// The gains of a camera balanced for light of `balancedKelvin` when it takes light of
/// `lightKelvin`: the white of that light comes out as colour(light) / colour(balanced), green 1. A
/// camera balanced for warmer light than it gets shows the picture bluer, for cooler light redder.
/// Equal temperatures give gains of exactly 1.
ChannelGains whiteBalanceGains(double balancedKelvin, double lightKelvin);

/// `bgr` (CV_8UC3) with each channel scaled by its gain, rounded and clipped at 255. Gains of 1
/// return the picture untouched.
cv::Mat whiteBalanced(cv::Mat bgr, const ChannelGains& gains);

}  // namespace engine
}  // namespace zel
