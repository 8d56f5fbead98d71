// What the SLAM and VIO bridges can do without an engine: poses as twelve floats [R | t] to and from
// the library's pose messages, and the stereo camera model such an engine is given.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Point3d.hpp"
#include "zelvio/common/Transform.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {
namespace impl {

/// A rigid pose as engines keep it: rows 0 to 2 of [R | t], row-major, in single precision.
using Pose3x4 = std::array<float, 12>;

/// A new pose message from `pose`; its bottom row is (0, 0, 0, 1), its header left at defaults.
std::shared_ptr<TransformData> poseToTransformData(const Pose3x4& pose);
/// The same as an odometry message that also carries `velocity` unchanged.
std::shared_ptr<Odometry> poseToOdometry(const Pose3x4& pose, const Point3d& velocity);
/// Rows 0 to 2 of `transform` narrowed to floats; the bottom row is neither read nor checked.
Pose3x4 transformToPose(const Transform& transform);

/// One set of intrinsics for a rectified pair and the distance between its two cameras.
struct StereoCameraModel {
    std::string name;
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    /// Metres.
    double baseline = 0.0;
    int width = 0;
    int height = 0;
};

/// The model of the pair (`left`, `right`) seen through `socket`'s intrinsics scaled to
/// `width` x `height`. An `alpha` above -1 rescales the camera matrix with OpenCV's optimal new
/// camera matrix (perspective lenses with their distortion, every other lens as distortion-free);
/// the baseline is the board's design distance; the name is the board's. Calibration errors reach
/// the caller unchanged.
StereoCameraModel makeStereoCameraModel(CameraBoardSocket socket,
                                        int width,
                                        int height,
                                        float alpha,
                                        const CalibrationHandler& calibration,
                                        CameraBoardSocket left,
                                        CameraBoardSocket right);

}  // namespace impl
}  // namespace zel
