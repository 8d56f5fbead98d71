// Geometry shared by the panorama paths: cameras from calibrated inputs sharing one centre, levelling
// for cylinders, the canvas and warp scale of a set of cameras, and the transformation and
// extrinsics a finished panorama carries. Translations in centimetres.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/camera.hpp>

#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {
namespace stitching {

struct PanoramaGeometry {
    cv::Rect roi;
    double warpScale = 0.0;
};

/// Every distortion coefficient finite and at most 1e-6 in magnitude.
bool isUndistorted(const ImgTransformation& transformation);
/// Throws std::runtime_error unless every input is valid and all share input 0's destination.
void validateCalibratedInputs(const std::vector<ImgTransformation>& transformations);
/// One camera per undistorted input, all at one centre, rotated by the inputs' extrinsics.
std::vector<cv::detail::CameraParams> camerasFromInputCalibration(const std::vector<ImgTransformation>& transformations);
/// Turns the cameras so that their mean Y axis becomes (0, 1, 0); returns that rotation.
cv::Matx33d levelCalibratedCameras(std::vector<cv::detail::CameraParams>& cameras);
PanoramaGeometry computePanoramaGeometry(const std::vector<cv::detail::CameraParams>& cameras,
                                         const std::vector<cv::Mat>& images,
                                         const StitchingProperties& properties,
                                         double registrationScale);
ImgTransformation makePanoramaTransformation(int x, int y, int width, int height, CameraModel model, double warpScale, const Extrinsics& extrinsics);
/// Extrinsics of an estimated panorama from its reference camera and that input's transformation.
Extrinsics panoramaExtrinsics(const cv::detail::CameraParams& camera, const ImgTransformation& transformation);
/// Extrinsics of a calibrated panorama: rotation Q transposed, the inputs' mean translation.
Extrinsics calibratedPanoramaExtrinsics(const std::vector<ImgTransformation>& transformations, const cv::Matx33d& levelling);

}  // namespace stitching
}  // namespace utilities
}  // namespace zel
