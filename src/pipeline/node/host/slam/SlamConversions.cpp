// Pose conversions and the stereo camera model of the SLAM and VIO bridges.
#include "SlamConversions.hpp"

#include <algorithm>

#include <opencv2/calib3d.hpp>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/LengthUnit.hpp"

namespace zel {
namespace impl {

namespace {

constexpr int kDistortionTerms = 8;

// Rows 0 to 2 take the pose widened to double; row 3 is the rigid transform's (0, 0, 0, 1).
void fillFromPose(Transform& transform, const Pose3x4& pose) {
    for(int row = 0; row < 3; ++row) {
        for(int col = 0; col < 4; ++col) transform.matrix[row][col] = static_cast<double>(pose[row * 4 + col]);
    }
    transform.matrix[3] = {0.0, 0.0, 0.0, 1.0};
}

cv::Mat scaledIntrinsics(const CalibrationHandler& calibration, CameraBoardSocket socket, int width, int height) {
    const auto k = calibration.getCameraIntrinsics(socket, width, height, Point2f(), Point2f(), true);
    cv::Mat out(3, 3, CV_64F);
    for(int row = 0; row < 3; ++row) {
        for(int col = 0; col < 3; ++col) out.at<double>(row, col) = k.at(row).at(col);
    }
    return out;
}

// A perspective lens keeps its first eight coefficients; a calibration that stores fewer counts the
// missing ones as zero. Every other lens model is treated as distortion-free: a row of zeros, since
// OpenCV's optimal camera matrix refuses an empty one.
cv::Mat distortionRow(const CalibrationHandler& calibration, CameraBoardSocket socket) {
    const auto coefficients = calibration.getDistortionCoefficients(socket);
    cv::Mat row = cv::Mat::zeros(1, kDistortionTerms, CV_64F);
    if(calibration.getDistortionModel(socket) != CameraModel::PERSPECTIVE) return row;
    const auto n = std::min<std::size_t>(coefficients.size(), kDistortionTerms);
    for(std::size_t i = 0; i < n; ++i) row.at<double>(0, static_cast<int>(i)) = coefficients[i];
    return row;
}

}  // namespace

std::shared_ptr<TransformData> poseToTransformData(const Pose3x4& pose) {
    auto message = std::make_shared<TransformData>();
    fillFromPose(message->transform, pose);
    return message;
}

std::shared_ptr<Odometry> poseToOdometry(const Pose3x4& pose, const Point3d& velocity) {
    auto message = std::make_shared<Odometry>();
    fillFromPose(message->transform, pose);
    message->velocity = velocity;
    return message;
}

Pose3x4 transformToPose(const Transform& transform) {
    Pose3x4 pose{};
    for(int row = 0; row < 3; ++row) {
        for(int col = 0; col < 4; ++col) pose[row * 4 + col] = static_cast<float>(transform.matrix[row][col]);
    }
    return pose;
}

StereoCameraModel makeStereoCameraModel(CameraBoardSocket socket,
                                        int width,
                                        int height,
                                        float alpha,
                                        const CalibrationHandler& calibration,
                                        CameraBoardSocket left,
                                        CameraBoardSocket right) {
    const cv::Mat k = scaledIntrinsics(calibration, socket, width, height);
    const cv::Mat d = distortionRow(calibration, socket);
    const cv::Mat kNew = alpha > -1.0f ? cv::getOptimalNewCameraMatrix(k, d, cv::Size(width, height), static_cast<double>(alpha)) : k;

    StereoCameraModel model;
    model.fx = kNew.at<double>(0, 0);
    model.fy = kNew.at<double>(1, 1);
    model.cx = kNew.at<double>(0, 2);
    model.cy = kNew.at<double>(1, 2);
    // The right camera comes first: the design translation from it to the left one.
    model.baseline = static_cast<double>(calibration.getBaselineDistance(right, left, true, LengthUnit::CENTIMETER)) / 100.0;
    model.name = calibration.getEepromData().boardName;
    model.width = width;
    model.height = height;
    return model;
}

}  // namespace impl
}  // namespace zel
