// Run-time settings of the point cloud node: output layout, transformation, length unit and the
// target coordinate system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/HousingCoordinateSystem.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class PointCloudConfig : public Buffer {
   public:
    enum class CoordinateSystemType : std::uint8_t {
        /// No target: `transformationMatrix` applies.
        NONE = 0,
        CAMERA_SOCKET = 1,
        HOUSING = 2,
    };

    using Matrix4x4 = std::array<std::array<float, 4>, 4>;
    using Matrix3x3 = std::array<std::array<float, 3>, 3>;

    PointCloudConfig() = default;
    ~PointCloudConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    PointCloudConfig& setOrganized(bool organized);
    bool getOrganized() const;
    PointCloudConfig& setTransformationMatrix(const Matrix4x4& matrix);
    /// The rotation part of a 4x4 matrix whose translation is zero.
    PointCloudConfig& setTransformationMatrix(const Matrix3x3& matrix);
    Matrix4x4 getTransformationMatrix() const;
    PointCloudConfig& setLengthUnit(LengthUnit unit);
    LengthUnit getLengthUnit() const;

    // Selecting one kind of target leaves the member of the other kind as it was; the forms without
    // a device id select the device that produced the depth.
    PointCloudConfig& setTargetCoordinateSystem(CameraBoardSocket socket);
    PointCloudConfig& setTargetCoordinateSystem(const std::string& deviceId, CameraBoardSocket socket);
    PointCloudConfig& setTargetCoordinateSystem(HousingCoordinateSystem housing);
    PointCloudConfig& setTargetCoordinateSystem(const std::string& deviceId, HousingCoordinateSystem housing);
    [[deprecated("Use setTargetCoordinateSystem(CameraBoardSocket) instead")]] PointCloudConfig& setTargetCoordinateSystem(CameraBoardSocket socket,
                                                                                                                            bool useSpecTranslation);
    [[deprecated("Use setTargetCoordinateSystem(HousingCoordinateSystem) instead")]] PointCloudConfig& setTargetCoordinateSystem(
        HousingCoordinateSystem housing, bool useSpecTranslation);

    CoordinateSystemType getCoordinateSystemType() const;
    CameraBoardSocket getTargetCameraSocket() const;
    HousingCoordinateSystem getTargetHousingCS() const;
    bool getUseSpecTranslation() const;
    std::string getTargetDeviceId() const;

    bool organized = false;
    /// Row-major.
    Matrix4x4 transformationMatrix = {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}};
    LengthUnit lengthUnit = LengthUnit::MILLIMETER;
    CoordinateSystemType coordSystemType = CoordinateSystemType::NONE;
    CameraBoardSocket targetCameraSocket = CameraBoardSocket::AUTO;
    HousingCoordinateSystem targetHousingCS = HousingCoordinateSystem::AUTO;
    bool useSpecTranslation = false;
    /// Empty: the device that produced the depth frame.
    std::string targetDeviceId;

    NOP_STRUCTURE(PointCloudConfig,
                  sequenceNum,
                  ts,
                  tsDevice,
                  tsSystem,
                  organized,
                  transformationMatrix,
                  lengthUnit,
                  coordSystemType,
                  targetCameraSocket,
                  targetHousingCS,
                  useSpecTranslation,
                  targetDeviceId);
};

void to_json(nlohmann::json& j, const PointCloudConfig& config);

}  // namespace zel
