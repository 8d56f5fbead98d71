// Settings of the LaneDetectionParser node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/properties/Properties.hpp"

namespace zel {
namespace beta {

struct LaneDetectionParserProperties : PropertiesSerializable<Properties, LaneDetectionParserProperties> {
    /// The lane tensor; empty: the message's only tensor.
    std::string outputLayerName;
    /// Anchor rows in model input pixels, one per point of a lane.
    std::vector<std::int64_t> rowAnchors;
    /// Horizontal grid cells a lane position is classified into.
    std::optional<std::int64_t> gridingNum;
    /// Points per lane (anchor rows the model classifies).
    std::optional<std::int64_t> clsNumPerLane;
    /// Model input width and height in pixels.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inputSize;

    ZEL_PROPERTIES_MEMBERS(LaneDetectionParserProperties, outputLayerName, rowAnchors, gridingNum, clsNumPerLane, inputSize);
};

}  // namespace beta
}  // namespace zel
