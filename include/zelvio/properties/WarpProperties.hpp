// Settings of the Warp node: output size and pool, the mesh asset and the warp units it may use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/common/Interpolation.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct WarpProperties : PropertiesSerializable<Properties, WarpProperties> {
    std::int32_t outputWidth = 0;
    std::int32_t outputHeight = 0;
    /// Largest output frame in bytes; 0 lets the device choose.
    std::int32_t outputFrameSize = 0;
    std::int32_t numFramesPool = 4;
    std::int32_t meshWidth = 0;
    std::int32_t meshHeight = 0;
    /// Relative URI of the node asset that holds the mesh.
    std::string meshUri;
    std::vector<std::int32_t> warpHwIds;
    Interpolation interpolation = Interpolation::AUTO;
    ZEL_PROPERTIES_MEMBERS(WarpProperties,
                           outputWidth,
                           outputHeight,
                           outputFrameSize,
                           numFramesPool,
                           meshWidth,
                           meshHeight,
                           meshUri,
                           warpHwIds,
                           interpolation);
};

void to_json(nlohmann::json& j, const WarpProperties& properties);

}  // namespace zel
