// The median the scene-depth tests score their pictures by.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace zel::test {

/// The upper median of `values` (the middle one of an odd count), NaN when there is none.
inline double median(std::vector<double> values) {
    if(values.empty()) return NAN;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace zel::test
