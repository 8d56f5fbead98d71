// The layout of an assembled point cloud: its size, and the buffer metadata and transformation it
// carries, worked out from the depth frames its points came from. Shared by the PointCloud node and
// the emulated device, so both lay out one group's cloud alike.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/common/LengthUnit.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"

namespace zel {
namespace engine {

/// Sets the size of `cloud`, which holds `count` points of `streams` (records with a `depth` frame,
/// in the order the points were appended): unorganised, one row of `count`; organised, the depth
/// frames' rows stacked when they share a width. Returns false when organised output was asked for
/// but the rows could not be stacked (the cloud is then one row).
template <typename StreamFramesT>
bool setCloudSize(PointCloudData& cloud, const std::vector<StreamFramesT>& streams, std::uint64_t count, bool organized) {
    // Merged streams can in principle hold more points than a 32-bit width counts; never wrap.
    const auto countWidth = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
    if(!organized || streams.empty()) {
        cloud.setSize(countWidth, 1);
        return !organized;
    }
    const ImgFrame& first = *streams.front().depth;
    bool sameWidth = true;
    std::uint64_t rows = 0;
    for(const auto& frames : streams) {
        sameWidth = sameWidth && frames.depth->getWidth() == first.getWidth();
        rows += frames.depth->getHeight();
    }
    if(sameWidth && rows <= UINT32_MAX) {
        cloud.setSize(first.getWidth(), static_cast<std::uint32_t>(rows));
        return true;
    }
    cloud.setSize(countWidth, 1);
    return false;
}

/// Gives `cloud` (already sized) its buffer metadata and transformation: from a single stream, those
/// of its depth frame `firstDepth`; from `streamCount` merged streams, the group's metadata and an
/// identity camera of the cloud's size, as the merged cloud has no single source camera. Either way
/// the extrinsics are `targetExtrinsics` (the first stream's, into the target) when it has them.
void setCloudTransformation(PointCloudData& cloud, const ImgFrame& firstDepth, const Buffer& group, std::size_t streamCount, const std::optional<Extrinsics>& targetExtrinsics,
                            LengthUnit unit);

}  // namespace engine
}  // namespace zel
