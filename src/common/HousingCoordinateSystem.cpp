// Names of the housing reference points, as log lines and messages print them.
#include "zelvio/common/HousingCoordinateSystem.hpp"

namespace zel {

std::string toString(HousingCoordinateSystem housing) {
    const auto value = static_cast<std::int32_t>(housing);
    if(value == -1) return "AUTO";
    if(value == 30) return "IMU";
    if(value < 0 || value > 29) return "UNKNOWN";
    const std::string letter(1, static_cast<char>('A' + value % 10));
    if(value < 10) return "CAM_" + letter;
    if(value < 20) return "FRONT_CAM_" + letter;
    return "VESA_" + letter;
}

}  // namespace zel
