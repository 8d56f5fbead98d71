// The coordinate transformation of one depth stream: from the frame's camera, through its reference
// camera, into the target the configuration asks for (the frame's own reference, a camera socket or
// a housing point, of this or another device, or a custom matrix). Shared by the PointCloud node
// and the emulated device, which differ only in where calibrations come from.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "zelvio/calibration/CalibrationHandler.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"

namespace zel {
namespace engine {

using Matrix4 = Extrinsics::Matrix4x4;

Matrix4 identityMatrix();
Matrix4 multiply(const Matrix4& a, const Matrix4& b);
/// 4 rows of 4, else std::runtime_error.
Matrix4 fromRows(const std::vector<std::vector<float>>& rows);
std::vector<std::vector<float>> toRows(const Matrix4& m);
/// The inverse of a rigid transform: rotation transposed, translation -R^T t.
Matrix4 invertRigid(const Matrix4& m);
bool isIdentity(const Matrix4& m);

/// Where a stream's transformation comes from.
struct TransformSources {
    /// The calibration of the device of that id ("" the own device); may throw.
    std::function<CalibrationHandler(const std::string& deviceId)> calibrationFor;
    /// From camera `refSocket` of device `refDeviceId` to the origin of device `targetDeviceId`,
    /// setting the target device's socket that origin is expressed at; may throw.
    std::function<Matrix4(const std::string& refDeviceId, CameraBoardSocket refSocket, const std::string& targetDeviceId, CameraBoardSocket& targetSocket, LengthUnit unit)>
        toDeviceOrigin;
};

/// The result for one stream.
struct StreamTransform {
    /// The matrix the engine applies to the points; none for identity.
    std::optional<Matrix4> applied;
    /// From the stream's reference camera into the target, for the cloud's transformation.
    std::optional<Extrinsics> targetExtrinsics;
    /// The device and socket the points are expressed in.
    Extrinsics outputExtrinsics;
};

/// The transformation of stream frame `depth` under `config`, in `unit`; `refDeviceId` is the
/// device the frame's extrinsics are relative to. Throws std::runtime_error when the frame names no
/// reference camera or a calibration the target needs is missing.
StreamTransform streamTransform(const ImgFrame& depth, const PointCloudConfig& config, LengthUnit unit, const std::string& refDeviceId, const TransformSources& sources,
                                spdlog::logger& logger);

}  // namespace engine
}  // namespace zel
