// Index sorts with NaN placed last.
#include "zelvio/beta/utilities/MLSDUtils.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zel {
namespace beta {
namespace utilities {

std::vector<std::int64_t> MLSDUtils::argsortAscending(const std::vector<float>& values) {
    std::vector<std::int64_t> order(values.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // A strict weak order with every NaN after every number (NaNs equal among themselves).
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        const float va = values[static_cast<std::size_t>(a)];
        const float vb = values[static_cast<std::size_t>(b)];
        return va < vb || (std::isnan(vb) && !std::isnan(va));
    });
    return order;
}

std::vector<std::int64_t> MLSDUtils::argsortDescending(const std::vector<float>& values) {
    std::vector<float> negated(values.size());
    std::transform(values.begin(), values.end(), negated.begin(), [](float v) { return -v; });
    return argsortAscending(negated);
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
