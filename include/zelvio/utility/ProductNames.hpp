// Product and device names of a camera, derived from its user and factory calibration records.
#pragma once

#include <string>
#include <vector>

#include "zelvio/device/EepromData.hpp"

namespace zel {
namespace utility {

/// The factory product name, else the user product name, else the user board name; upper-cased,
/// blanks turned into "-", and a legacy board code replaced by its product name.
std::string parseProductName(const EepromData& user, const EepromData& factory);

/// The factory device name, else the user device name, unchanged; without either, the product name
/// with the sensor and focus tokens dropped.
std::string parseDeviceName(const EepromData& user, const EepromData& factory);

/// Every piece between delimiters, empty ones included: k delimiters give k + 1 pieces.
std::vector<std::string> split(const std::string& text, char delimiter);

}  // namespace utility
}  // namespace zel
