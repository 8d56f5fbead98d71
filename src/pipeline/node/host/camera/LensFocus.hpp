// Focus of a camera lens: where a lens position focuses, and the picture a thin lens focused there
// takes of a scene whose distance is known at every pixel.
#pragma once

#include <opencv2/core/mat.hpp>

namespace zel {
namespace engine {

/// The focusing lens of the emulated colour cameras. Its travel is even in dioptres, from infinity
/// at position 0 to the macro end at position 255. Its aperture is wider than a module lens of that
/// focal length would have, so that a focus a metre off shows at preview sizes.
struct FocusLens {
    static constexpr int FarthestPosition = 0;
    static constexpr int NearestPosition = 255;
    /// Dioptres (1 / metres) the lens focuses at the macro end: 10 cm.
    static constexpr double MacroDioptres = 10.0;
    /// Diameter of the entrance pupil, metres.
    static constexpr double ApertureMetres = 0.012;
};

/// Distance in metres a lens at `lensPosition` (held within 0..255) is focused at; infinity for 0.
double focusDistance(int lensPosition);

/// Diameter in pixels of the blur disc of a point `depth` metres away, for a lens with an aperture
/// of `aperture` metres and a focal length of `focalPixels` pixels focused at `focus` metres:
/// A f |1/s - 1/d| by the similar triangles behind a thin lens, for a scene far beyond its focal
/// length. A depth or focus of infinity contributes 0 dioptres; a depth not above 0 counts as far.
double circleOfConfusion(double aperture, double focalPixels, double focus, double depth);

/// `sharp` (CV_8UC1 or CV_8UC3) as the lens focused at `focus` takes it: every pixel blurred by a
/// Gaussian whose deviation is a quarter of its circle's diameter (the disc's second moment), the
/// circle given by the pixel's distance in `depth` (CV_32FC1 of the picture's size, metres along the
/// optical axis). Pixels in focus keep their values exactly. Throws std::invalid_argument when the
/// types or sizes do not fit.
cv::Mat defocused(const cv::Mat& sharp, const cv::Mat& depth, double focalPixels, double aperture, double focus);

}  // namespace engine
}  // namespace zel
