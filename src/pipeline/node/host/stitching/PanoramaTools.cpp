// Warper and seam finder by setting.
#include "pipeline/node/host/stitching/PanoramaTools.hpp"

#include <stdexcept>
#include <string>

namespace zel {
namespace utilities {
namespace stitching {

// Turns two node settings into the OpenCV objects that project the images and cut the seams
// between them. Both functions keep no state and return a new object per call. They differ on
// values they do not know: the warper choice throws, while the seam choice falls back to a graph
// cut on colour.
std::shared_ptr<cv::WarperCreator> createWarper(CameraModel model) {
    switch(model) {
        case CameraModel::PERSPECTIVE:
            return std::make_shared<cv::PlaneWarper>();
        case CameraModel::EQUIRECTANGULAR:
            return std::make_shared<cv::SphericalWarper>();
        case CameraModel::CYLINDRICAL:
            return std::make_shared<cv::CylindricalWarper>();
        default:
            break;
    }
    // Names two known models for the message; other values read "Unknown".
    std::string word = "Unknown";
    if(model == CameraModel::FISHEYE) word = "Fisheye";
    if(model == CameraModel::RADIALDIVISION) word = "RadialDivision";
    throw std::invalid_argument("Stitching cannot warp onto the " + word + " camera model");
}

cv::Ptr<cv::detail::SeamFinder> createSeamFinder(StitchingProperties::SeamFinder finder) {
    using Finder = StitchingProperties::SeamFinder;
    // Compared through the byte, so that values beyond the named ones are handled too.
    switch(static_cast<std::uint8_t>(finder)) {
        // Leaves the masks as they are, so overlapping images stay overlapping and the blender has
        // to mix them.
        case static_cast<std::uint8_t>(Finder::NONE):
            return cv::makePtr<cv::detail::NoSeamFinder>();
        case static_cast<std::uint8_t>(Finder::VORONOI):
            return cv::makePtr<cv::detail::VoronoiSeamFinder>();
        case static_cast<std::uint8_t>(Finder::DP_COLOR):
            return cv::makePtr<cv::detail::DpSeamFinder>(cv::detail::DpSeamFinder::COLOR);
        case static_cast<std::uint8_t>(Finder::DP_COLOR_GRAD):
            return cv::makePtr<cv::detail::DpSeamFinder>(cv::detail::DpSeamFinder::COLOR_GRAD);
        case static_cast<std::uint8_t>(Finder::GRAPH_CUT_COLOR_GRAD):
            // Both graph cuts use the same terminal cost and bad-region penalty, so they differ in
            // the cost function alone.
            return cv::makePtr<cv::detail::GraphCutSeamFinder>(cv::detail::GraphCutSeamFinderBase::COST_COLOR_GRAD, 10000.0f, 1000.0f);
        default:
            return cv::makePtr<cv::detail::GraphCutSeamFinder>(cv::detail::GraphCutSeamFinderBase::COST_COLOR, 10000.0f, 1000.0f);
    }
}

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
