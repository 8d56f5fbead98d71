// The two OpenCV components every panorama path picks by a node setting: the warper for the camera
// model and the seam finder for the seam setting.
#pragma once

#include <memory>

#include <opencv2/stitching/detail/seam_finders.hpp>
#include <opencv2/stitching/warpers.hpp>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {
namespace stitching {

/// Plane, spherical or cylindrical warper creator; throws std::invalid_argument "Stitching cannot
/// warp onto the <model> camera model" for any other model.
std::shared_ptr<cv::WarperCreator> createWarper(CameraModel model);

/// A new seam finder for a seam setting; bytes above GRAPH_CUT_COLOR_GRAD act as GRAPH_CUT_COLOR.
cv::Ptr<cv::detail::SeamFinder> createSeamFinder(StitchingProperties::SeamFinder finder);

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
