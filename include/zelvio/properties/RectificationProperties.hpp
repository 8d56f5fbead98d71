// Settings of the Rectification node: output size, backend and free scaling of the stereo remap.
#pragma once

#include <cstdint>
#include <optional>

#include "zelvio/properties/ImageManipBackend.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct RectificationProperties : PropertiesSerializable<Properties, RectificationProperties> {
    using Backend = ImageManipBackend;

    /// Absent: the input size.
    std::optional<std::uint32_t> outputWidth;
    std::optional<std::uint32_t> outputHeight;
    bool enableRectification = true;
    Backend backend = Backend::DEFAULT;
    std::optional<float> alphaScaling;
    ZEL_PROPERTIES_MEMBERS(RectificationProperties, outputWidth, outputHeight, enableRectification, backend, alphaScaling);
};

}  // namespace zel
