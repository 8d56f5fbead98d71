// Events of a camera frame's life that a camera can report on its frame-event output.
#pragma once

#include <cstdint>

namespace zel {

/// The host stores and sends these values unchanged; the camera firmware decides which it reports.
enum class FrameEvent : std::int32_t {
    NONE = 0,
    READOUT_START = 1,
    READOUT_END = 2,
};

}  // namespace zel
