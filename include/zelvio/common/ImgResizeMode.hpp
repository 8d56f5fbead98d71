// How an image is fitted into a requested size that has another aspect ratio.
#pragma once

#include <cstdint>

namespace zel {

enum class ImgResizeMode : std::int32_t {
    /// Cut the longer side down to the requested aspect ratio, then scale.
    CROP = 0,
    /// Scale each direction on its own; the picture is distorted.
    STRETCH = 1,
    /// Scale to fit inside and pad the rest.
    LETTERBOX = 2,
};

}  // namespace zel
