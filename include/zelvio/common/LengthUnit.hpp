// Units of translations and distances.
#pragma once

#include <cstdint>

namespace zel {

enum class LengthUnit : std::int32_t {
    METER = 0,
    CENTIMETER = 1,
    MILLIMETER = 2,
    INCH = 3,
    FOOT = 4,
    CUSTOM = 5,
};

/// How many of `unit` make one metre: 100, 1000, 39.3701, 3.28084, and 1 for METER, CUSTOM and
/// any value outside the enumeration.
float getLengthUnitFactor(LengthUnit unit);

}  // namespace zel
