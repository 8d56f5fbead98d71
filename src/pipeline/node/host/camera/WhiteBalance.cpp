// The colour of black-body light and the white-balance gains made from it.
#include "pipeline/node/host/camera/WhiteBalance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace zel {
namespace engine {
namespace {

struct Chromaticity {
    double x = 0.0;
    double y = 0.0;
};

// The Planckian locus in CIE 1931 xy by the cubic splines of Kim et al. (2002), which follow the
// locus from 1667 K to 25000 K to within a few ten-thousandths in x and y: x as a cubic in 1/T,
// then y as a cubic in x, each in pieces.
Chromaticity planckianLocus(double kelvin) {
    const double t = kelvin;
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double x = t <= 4000.0 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                                 : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
    const double x2 = x * x;
    const double x3 = x2 * x;
    double y = 0.0;
    if(t <= 2222.0) {
        y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
    } else if(t <= 4000.0) {
        y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
    } else {
        y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
    }
    return {x, y};
}

}  // namespace

ChannelGains blackBodyColour(double kelvin) {
    if(std::isnan(kelvin)) throw std::invalid_argument("a colour temperature must be a number");
    const Chromaticity c = planckianLocus(std::clamp(kelvin, MinColourTemperature, MaxColourTemperature));
    // XYZ of luminance 1, then linear sRGB through the IEC 61966-2-1 matrix (D65 white).
    const double bigX = c.x / c.y;
    const double bigY = 1.0;
    const double bigZ = (1.0 - c.x - c.y) / c.y;
    const double r = 3.2406 * bigX - 1.5372 * bigY - 0.4986 * bigZ;
    const double g = -0.9689 * bigX + 1.8758 * bigY + 0.0415 * bigZ;
    const double b = 0.0557 * bigX - 0.2040 * bigY + 1.0570 * bigZ;
    return {b / g, 1.0, r / g};
}

ChannelGains whiteBalanceGains(double balancedKelvin, double lightKelvin) {
    const ChannelGains light = blackBodyColour(lightKelvin);
    const ChannelGains balanced = blackBodyColour(balancedKelvin);
    return {light.blue / balanced.blue, 1.0, light.red / balanced.red};
}

cv::Mat whiteBalanced(cv::Mat bgr, const ChannelGains& gains) {
    if(gains == ChannelGains{}) return bgr;
    if(bgr.type() != CV_8UC3) throw std::invalid_argument("white balance needs an 8-bit BGR picture");
    // One table per channel: each value scaled, rounded and held at white, as a sensor's ISP does.
    cv::Mat table(1, 256, CV_8UC3);
    auto* entry = table.ptr<cv::Vec3b>(0);
    const double channel[3] = {gains.blue, gains.green, gains.red};
    for(int v = 0; v < 256; ++v) {
        for(int c = 0; c < 3; ++c) entry[v][c] = cv::saturate_cast<std::uint8_t>(v * channel[c]);
    }
    cv::Mat result;
    cv::LUT(bgr, table, result);
    return result;
}

}  // namespace engine
}  // namespace zel
