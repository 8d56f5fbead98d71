// Settings of the UVC node: GPIO lines set when the function starts and when streaming starts or stops.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct UVCProperties : PropertiesSerializable<Properties, UVCProperties> {
    /// GPIO line number to value.
    using GpioMap = std::unordered_map<std::int32_t, std::int32_t>;

    GpioMap gpioInit;
    GpioMap gpioStreamOn;
    GpioMap gpioStreamOff;
    ZEL_PROPERTIES_MEMBERS(UVCProperties, gpioInit, gpioStreamOn, gpioStreamOff);
};

void to_json(nlohmann::json& j, const UVCProperties& properties);

}  // namespace zel
