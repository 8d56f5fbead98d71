// Line segment decoding of the M-LSD family and the index sorts the other decoders share (NaN last).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/pipeline/datatype/Lines.hpp"

namespace zel {
namespace beta {
namespace utilities {

class MLSDUtils {
   public:
    /// Parallel lists: segment i is (x1, y1, x2, y2), normalised to the model input, with score i.
    struct MlsdLines {
        std::vector<std::array<float, 4>> lines;
        std::vector<float> scores;
    };

    /// Indexes of the `k` largest scores, best first, NaN counted largest but sorted last.
    static std::vector<std::int64_t> topKIndicesByScore(const std::vector<float>& scores, std::int32_t k);
    /// Indexes ordering the values ascending, NaN last; order among equal values is not fixed.
    static std::vector<std::int64_t> argsortAscending(const std::vector<float>& values);
    /// The ascending order of the negated values: largest first, NaN still last.
    static std::vector<std::int64_t> argsortDescending(const std::vector<float>& values);
    /// Segments from the centre-and-displacement map (B, Ch >= 5, H, W) and the centre scores.
    static MlsdLines computeMlsdLines(const std::vector<float>& tpMap,
                                      const std::vector<std::uint64_t>& tpMapShape,
                                      const std::vector<float>& heat,
                                      std::int32_t topK,
                                      float scoreThreshold,
                                      float distanceThreshold,
                                      std::uint32_t inputWidth,
                                      std::uint32_t inputHeight);
    /// A new message; scores slightly outside 0..1 are clipped (and logged), others refused.
    static std::shared_ptr<Lines> createLinesMessage(const MlsdLines& lines);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
