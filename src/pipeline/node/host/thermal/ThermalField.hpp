// The temperature field a thermal sensor looks at: a cool wall with a gentle vertical gradient and a
// warm round object crossing it back and forth, a pure function of scene time so any frame can be
// made again; and the colour map that turns temperatures into a picture.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace zel {
namespace engine {

class ThermalField {
   public:
    /// Wall temperature at the top and bottom row, and the object's temperature (degrees Celsius).
    static constexpr float WallTopC = 20.0f;
    static constexpr float WallBottomC = 24.0f;
    static constexpr float ObjectC = 36.5f;
    /// The object crosses the field once every this many seconds, there and back.
    static constexpr double PeriodSeconds = 4.0;
    /// Temperatures the colour map spans: colder is its first colour, warmer its last.
    static constexpr float ColourLowC = 15.0f;
    static constexpr float ColourHighC = 40.0f;

    ThermalField(int width, int height);

    /// Centre of the object in pixels at scene time `t` (pixel centres at whole coordinates).
    cv::Point2d objectCentre(double t) const;
    double objectRadius() const;
    /// Temperature of the wall in row `y`.
    float wallTemperature(int y) const;

    /// `celsius` becomes the field at scene time `t` (CV_32FC1 of the field's size).
    void render(double t, cv::Mat& celsius) const;

    /// `bgr` (CV_8UC3) becomes the colour-mapped view of `celsius` (CV_32FC1).
    static void colourMap(const cv::Mat& celsius, cv::Mat& bgr);

   private:
    int width_;
    int height_;
};

}  // namespace engine
}  // namespace zel
