// The synthetic temperature field and its colour map.
#include "pipeline/node/host/thermal/ThermalField.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace engine {

// A width or height of zero or less throws cv::Exception.
ThermalField::ThermalField(int width, int height) : width_(width), height_(height) {
    CV_Assert(width > 0 && height > 0);
}

cv::Point2d ThermalField::objectCentre(double t) const {
    const double pi = std::acos(-1.0);
    // For a width of 101 the centre is at x = 50 at t = 0, 80 at t = 1 and 20 at t = 3; y stays on
    // the middle row.
    return {(width_ - 1) * (0.5 + 0.3 * std::sin(2.0 * pi * t / PeriodSeconds)), (height_ - 1) * 0.5};
}

double ThermalField::objectRadius() const {
    // The swing leaves a fifth of the width on either side, so from 6 pixels of width on the disc
    // never crosses the left or right border.
    return std::min(width_, height_) / 6.0;
}

float ThermalField::wallTemperature(int y) const {
    // A field of one row would divide 0 by 0; it takes the top temperature instead.
    const float along = height_ > 1 ? static_cast<float>(y) / static_cast<float>(height_ - 1) : 0.0f;
    return WallTopC + (WallBottomC - WallTopC) * along;
}

void ThermalField::render(double t, cv::Mat& celsius) const {
    celsius.create(height_, width_, CV_32FC1);
    const cv::Point2d centre = objectCentre(t);
    const double radiusSquared = objectRadius() * objectRadius();
    for(int y = 0; y < height_; ++y) {
        auto* row = celsius.ptr<float>(y);
        const float wall = wallTemperature(y);
        const double dy = y - centre.y;
        for(int x = 0; x < width_; ++x) {
            const double dx = x - centre.x;
            // Squared distances avoid a root per pixel; the rim belongs to the object.
            row[x] = dx * dx + dy * dy <= radiusSquared ? ObjectC : wall;
        }
    }
}

void ThermalField::colourMap(const cv::Mat& celsius, cv::Mat& bgr) {
    CV_Assert(celsius.type() == CV_32FC1);
    cv::Mat levels;
    const double scale = 255.0 / (ColourHighC - ColourLowC);
    // At 10.2 levels per degree, 20 degrees gives level 51 and 36.5 gives 219. convertTo
    // saturates, which pins temperatures outside the range to 0 or 255.
    celsius.convertTo(levels, CV_8U, scale, -ColourLowC * scale);
    cv::applyColorMap(levels, bgr, cv::COLORMAP_INFERNO);
}

}  // namespace engine
}  // namespace zel
