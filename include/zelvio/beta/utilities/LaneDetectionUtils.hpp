// Row-anchor lane detection: the expected grid position per row and lane, and Clusters messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/common/Point2f.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"

namespace zel {
namespace beta {
namespace utilities {

class LaneDetectionUtils {
   public:
    /// One list of points per lane, normalised to the model input; lanes seen on two rows or fewer
    /// stay empty. The tensor is (N, gridingNum + 1, clsNumPerLane, lanes), batch 0 is read.
    static std::vector<std::vector<Point2f>> decodeUfld(const std::vector<float>& values,
                                                       const std::vector<std::uint64_t>& shape,
                                                       const std::vector<std::int64_t>& rowAnchors,
                                                       std::int64_t gridingNum,
                                                       std::int64_t clsNumPerLane,
                                                       std::uint32_t inputWidth,
                                                       std::uint32_t inputHeight);
    /// One cluster per lane, labelled by its index, empty lanes included.
    static std::shared_ptr<Clusters> createClustersMessage(const std::vector<std::vector<Point2f>>& lanes);
};

}  // namespace utilities
}  // namespace beta
}  // namespace zel
