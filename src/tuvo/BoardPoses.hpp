// The multi-device estimate of our engine: calibration-board corners found in each loaded image,
// each view's board pose solved through the camera's lens, the device-to-device poses averaged
// over the samples in which two devices saw the board at once, then all devices adjusted in one
// problem over every such view. Initial poses seed the solve where they fit the views better than
// the board's means, and hold groups the board never joins to the reference (unless one of them is
// the exact identity, the mark of poses framed on another device); known distances between cameras
// of two devices are honoured; a stereo pair's second camera may turn about its centre, so a
// drifted pair does not skew its device.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "tuvo/DynamicCalibration.hpp"
#include "tuvo/StereoEngine.hpp"

namespace tuvo {

/// Board corners in a grey image, empty when fewer than board::MinCorners were found. The lens
/// helps the corner interpolation of perspective cameras.
BoardView detectBoard(const cv::Mat& grey, const CameraModelView& camera);

/// A sensor as the estimate needs it: its lens and pose from its device's origin camera, and its device.
struct BoardSensor {
    CameraModelView camera;
    std::shared_ptr<Device> device;
};

/// Rotation matrices averaged by their chordal mean: the nearest rotation to their sum.
cv::Matx33d chordalMean(const std::vector<cv::Matx33d>& rotations);

/// Checks the request against the registered sensors, then estimates every device's pose relative to
/// the reference device (0xEA000 when no sample shows the board to two devices at once). Devices
/// that neither the board nor an initial pose places are left out of the result.
std::pair<ErrorCode, MultiDeviceCalibrationResult> estimateDevicePoses(const MultiDeviceCalibrationRequest& request,
                                                                       const std::map<std::uint64_t, BoardSensor>& sensors,
                                                                       const std::vector<BoardSample>& samples);

}  // namespace tuvo
