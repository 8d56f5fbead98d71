// Small calibration records for the handler tests, with Eigen as the independent rigid-transform
// arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "support/TestUtil.hpp"

namespace caltest {

using zel::test::errorOf;

using zel::CameraBoardSocket;
using Matrix = std::vector<std::vector<float>>;

constexpr auto AUTO = CameraBoardSocket::AUTO;
constexpr auto A = CameraBoardSocket::CAM_A;
constexpr auto B = CameraBoardSocket::CAM_B;
constexpr auto C = CameraBoardSocket::CAM_C;
constexpr auto D = CameraBoardSocket::CAM_D;
constexpr auto E = CameraBoardSocket::CAM_E;
constexpr auto F = CameraBoardSocket::CAM_F;

inline Matrix identity3() {
    return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
}

/// Rotation of `degrees` about the unit axis (x, y, z), as float rows.
inline Matrix rotation(double degrees, double x, double y, double z) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d(x, y, z).normalized()).toRotationMatrix();
    Matrix out(3, std::vector<float>(3));
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(r(i, j));
    return out;
}

/// A calibrated camera with usable intrinsics and a link to `to` (AUTO: an origin).
inline zel::CameraInfo camera(CameraBoardSocket to = AUTO,
                              Matrix r = identity3(),
                              zel::Point3f t = {},
                              zel::Point3f spec = {}) {
    zel::CameraInfo info;
    info.width = 1280;
    info.height = 800;
    info.intrinsicMatrix = {{800, 0, 640}, {0, 800, 400}, {0, 0, 1}};
    info.specHfovDeg = 80.0f;
    if(to != AUTO || !r.empty()) info.extrinsics.rotationMatrix = std::move(r);
    info.extrinsics.translation = t;
    info.extrinsics.specTranslation = spec;
    info.extrinsics.toCameraSocket = to;
    return info;
}

/// The link of a camera entry as an Eigen rigid transform (float values widened).
inline Eigen::Matrix4d eigenLink(const Matrix& r, const zel::Point3f& t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for(int i = 0; i < 3; ++i)
        for(int j = 0; j < 3; ++j) m(i, j) = r[i][j];
    m(0, 3) = t.x;
    m(1, 3) = t.y;
    m(2, 3) = t.z;
    return m;
}

inline Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& m) {
    Eigen::Isometry3d iso;
    iso.matrix() = m;
    return iso.inverse().matrix();
}

inline ::testing::AssertionResult near4x4(const Matrix& actual, const Eigen::Matrix4d& expected, double tolerance = 1e-4) {
    if(actual.size() != 4) return ::testing::AssertionFailure() << "rows: " << actual.size();
    for(int i = 0; i < 4; ++i) {
        if(actual[i].size() != 4) return ::testing::AssertionFailure() << "row " << i << " size " << actual[i].size();
        for(int j = 0; j < 4; ++j) {
            if(std::fabs(actual[i][j] - expected(i, j)) > tolerance) {
                return ::testing::AssertionFailure() << "(" << i << "," << j << "): " << actual[i][j] << " vs " << expected(i, j);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

/// The record's JSON with the camera entries in socket order, so that two records compare equal
/// whatever order their camera maps iterate in.
inline nlohmann::json normalized(const zel::CalibrationHandler& handler) {
    auto json = handler.eepromToJson();
    auto& cameras = json.at("cameraData");
    std::sort(cameras.begin(), cameras.end(), [](const nlohmann::json& l, const nlohmann::json& r) { return l.at(0) < r.at(0); });
    return json;
}

inline const std::string kArrow = " \xE2\x86\x92 ";

}  // namespace caltest
