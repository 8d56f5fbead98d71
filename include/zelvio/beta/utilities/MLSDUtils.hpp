// Index sorts shared by the decoders (NaN last) for the line-segment and other beta parsers.
#pragma once

#include <cstdint>
#include <vector>

namespace zel {
namespace beta {
namespace utilities {

class MLSDUtils {
   public:
    /// Indexes ordering the values ascending, NaN last; order among equal values is not fixed.
    static std::vector<std::int64_t> argsortAscending(const std::vector<float>& values);
    /// The ascending order of the negated values: largest first, NaN still last.
    static std::vector<std::int64_t> argsortDescending(const std::vector<float>& values);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
