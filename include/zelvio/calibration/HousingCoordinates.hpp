// Positions of the reference points on the housings of the device models, in millimetres.
#pragma once

#include <array>
#include <string>
#include <unordered_map>

#include "zelvio/common/HousingCoordinateSystem.hpp"

namespace zel {

using HousingCoordinates = std::unordered_map<std::string, std::unordered_map<HousingCoordinateSystem, std::array<float, 3>>>;

/// Product name -> reference point -> (x, y, z) in the housing origin frame, VESA_A being the
/// origin. Read-only and shared by every thread; names compare exactly.
const HousingCoordinates& getHousingCoordinates();

}  // namespace zel
