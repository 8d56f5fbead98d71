// Point cloud configuration: setters, link form and JSON form.
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/datatype/ConfigJson.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

PointCloudConfig::~PointCloudConfig() = default;

void PointCloudConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum PointCloudConfig::getDatatype() const {
    return DatatypeEnum::PointCloudConfig;
}

PointCloudConfig& PointCloudConfig::setOrganized(bool value) {
    organized = value;
    return *this;
}

bool PointCloudConfig::getOrganized() const {
    return organized;
}

PointCloudConfig& PointCloudConfig::setTransformationMatrix(const Matrix4x4& matrix) {
    transformationMatrix = matrix;
    return *this;
}

PointCloudConfig& PointCloudConfig::setTransformationMatrix(const Matrix3x3& matrix) {
    Matrix4x4 full{};
    for(std::size_t row = 0; row < 3; ++row)
        for(std::size_t col = 0; col < 3; ++col) full[row][col] = matrix[row][col];
    full[3][3] = 1.0f;
    transformationMatrix = full;
    return *this;
}

PointCloudConfig::Matrix4x4 PointCloudConfig::getTransformationMatrix() const {
    return transformationMatrix;
}

PointCloudConfig& PointCloudConfig::setLengthUnit(LengthUnit unit) {
    lengthUnit = unit;
    return *this;
}

LengthUnit PointCloudConfig::getLengthUnit() const {
    return lengthUnit;
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket socket) {
    return setTargetCoordinateSystem(std::string(), socket);
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(const std::string& deviceId, CameraBoardSocket socket) {
    targetDeviceId = deviceId;
    coordSystemType = CoordinateSystemType::CAMERA_SOCKET;
    targetCameraSocket = socket;
    return *this;
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem housing) {
    return setTargetCoordinateSystem(std::string(), housing);
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(const std::string& deviceId, HousingCoordinateSystem housing) {
    targetDeviceId = deviceId;
    coordSystemType = CoordinateSystemType::HOUSING;
    targetHousingCS = housing;
    return *this;
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket socket, bool useSpec) {
    logger::warn(
        "PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket, bool) is deprecated. Use "
        "PointCloudConfig::setTargetCoordinateSystem(CameraBoardSocket) instead.");
    setTargetCoordinateSystem(std::string(), socket);
    useSpecTranslation = useSpec;
    return *this;
}

PointCloudConfig& PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem housing, bool useSpec) {
    logger::warn(
        "PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem, bool) is deprecated. Use "
        "PointCloudConfig::setTargetCoordinateSystem(HousingCoordinateSystem) instead.");
    setTargetCoordinateSystem(std::string(), housing);
    useSpecTranslation = useSpec;
    return *this;
}

PointCloudConfig::CoordinateSystemType PointCloudConfig::getCoordinateSystemType() const {
    return coordSystemType;
}

CameraBoardSocket PointCloudConfig::getTargetCameraSocket() const {
    return targetCameraSocket;
}

HousingCoordinateSystem PointCloudConfig::getTargetHousingCS() const {
    return targetHousingCS;
}

bool PointCloudConfig::getUseSpecTranslation() const {
    return useSpecTranslation;
}

std::string PointCloudConfig::getTargetDeviceId() const {
    return targetDeviceId;
}

void to_json(nlohmann::json& j, const PointCloudConfig& config) {
    j = nlohmann::json::object();
    detail::writeBufferHeaderJson(j, config);
    j["organized"] = config.organized;
    j["transformationMatrix"] = config.transformationMatrix;
    j["lengthUnit"] = config.lengthUnit;
    j["coordSystemType"] = detail::underlying(config.coordSystemType);
    j["targetCameraSocket"] = config.targetCameraSocket;
    j["targetHousingCS"] = config.targetHousingCS;
    j["useSpecTranslation"] = config.useSpecTranslation;
    j["targetDeviceId"] = config.targetDeviceId;
}

}  // namespace zel
