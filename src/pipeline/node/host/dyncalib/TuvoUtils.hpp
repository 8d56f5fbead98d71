// Conversions between the library's calibration types and the calibration engine's: camera
// calibrations and images go in, poses and result codes come out, and a device calibration is
// assembled from the poses the engine found.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "tuvo/DynamicCalibration.hpp"
#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/HousingCoordinateSystem.hpp"
#include "zelvio/common/Platform.hpp"
#include "zelvio/device/StereoPair.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"

namespace zel {
namespace node {

using Transform4x4 = std::vector<std::vector<float>>;
/// Where the engine's poses start: a camera, or the housing.
using BaseCoordinateSystem = std::variant<CameraBoardSocket, HousingCoordinateSystem>;
/// Base-to-camera transforms in metres, one per calibrated camera.
using CameraPoses = std::map<CameraBoardSocket, Transform4x4>;

namespace TuvoUtils {

/// 0 to 5 pass unchanged; anything else throws std::invalid_argument "Unknown PerformanceMode".
tuvo::PerformanceMode zelPerformanceModeToTuvoPerformanceMode(const DynamicCalibrationControl::PerformanceMode& mode);
/// Translation in metres. A distortion list shorter than the model's 14 (perspective) or 4
/// (fisheye) coefficients is padded with zeros.
std::shared_ptr<const tuvo::CameraCalibrationHandle> createTuvoCalibration(const std::array<std::array<float, 3>, 3>& intrinsics,
                                                                           const std::vector<float>& distortion,
                                                                           const std::vector<std::vector<float>>& rotation,
                                                                           const std::vector<float>& translation,
                                                                           CameraModel model);
/// 8-bit grey or BGR pixels, copied row by row (a matrix need not be continuous).
tuvo::ImageData cvMatToImageData(const cv::Mat& image);
/// The handle's pose as [R t; 0 0 0 1], metres.
Transform4x4 calibrationHandleToTransform(const std::shared_ptr<const tuvo::CameraCalibrationHandle>& handle);
/// Stores the transform as the calibration's housing extrinsics (metres).
void setHousingToZel(CalibrationHandler& calibration, const Transform4x4& transform);
/// The chain of calibrated sockets from its single head to the origin camera.
std::vector<CameraBoardSocket> buildSocketConnection(const EepromData& record);
/// From the base to the camera, measured translations, metres.
Transform4x4 computeBaseToSocketTransform(const CalibrationHandler& calibration, const BaseCoordinateSystem& base, CameraBoardSocket socket);
std::shared_ptr<const tuvo::CameraCalibrationHandle> convertZelCalibrationToTuvo(const CalibrationHandler& calibration,
                                                                                 BaseCoordinateSystem base,
                                                                                 CameraBoardSocket socket,
                                                                                 const std::vector<std::vector<float>>& intrinsics,
                                                                                 const std::vector<float>& distortion,
                                                                                 CameraModel model);

}  // namespace TuvoUtils

/// The coefficients of either distortion kind.
std::vector<float> distortionToVector(const tuvo::Distortion& distortion);

namespace detail {

/// A new device calibration from the current one and the engine's poses; cameras the engine did
/// not see are anchored to the reference calibration's extrinsics through a stereo pair.
CalibrationHandler assembleDynamicCalibration(const CalibrationHandler& current,
                                              const CalibrationHandler& reference,
                                              const std::vector<CameraBoardSocket>& socketConnection,
                                              const CameraPoses& poses,
                                              bool baseIsHousing,
                                              const std::vector<StereoPair>& stereoPairs,
                                              Platform platform);

}  // namespace detail

}  // namespace node
}  // namespace zel
