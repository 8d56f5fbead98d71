// Settings of the Cast node: the pixel type frames are converted to, with an optional scale and offset.
#pragma once

#include <cstdint>
#include <optional>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct CastProperties : PropertiesSerializable<Properties, CastProperties> {
    std::int32_t numFramesPool = 4;
    ImgFrame::Type outputType = ImgFrame::Type::RAW8;
    std::optional<float> scale;
    std::optional<float> offset;
    ZEL_PROPERTIES_MEMBERS(CastProperties, numFramesPool, outputType, scale, offset);
};

}  // namespace zel
