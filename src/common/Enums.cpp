// Text forms and factors of the shared enumerations.
#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraModel.hpp"
#include "zelvio/common/LengthUnit.hpp"

namespace zel {

std::string toString(CameraBoardSocket socket) {
    const auto value = static_cast<std::int32_t>(socket);
    if(value == -1) return "AUTO";
    if(value >= 0 && value <= 9) return std::string("CAM_") + static_cast<char>('A' + value);
    if(value == 10) return "CBA";
    return "UNKNOWN";
}

std::string toString(CameraModel model) {
    switch(model) {
        case CameraModel::PERSPECTIVE:
            return "Perspective";
        case CameraModel::FISHEYE:
            return "Fisheye";
        case CameraModel::EQUIRECTANGULAR:
            return "Equirectangular";
        case CameraModel::RADIALDIVISION:
            return "RadialDivision";
        case CameraModel::CYLINDRICAL:
            return "Cylindrical";
    }
    return "Unknown";
}

float getLengthUnitFactor(LengthUnit unit) {
    switch(unit) {
        case LengthUnit::CENTIMETER:
            return 100.0f;
        case LengthUnit::MILLIMETER:
            return 1000.0f;
        case LengthUnit::INCH:
            return 39.3701f;
        case LengthUnit::FOOT:
            return 3.28084f;
        default:
            return 1.0f;
    }
}

}  // namespace zel
