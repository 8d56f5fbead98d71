// Two cameras of a device that can work as a stereo pair.
#pragma once

#include "zelvio/common/CameraBoardSocket.hpp"

namespace zel {

struct StereoPair {
    /// The left camera of a horizontal pair, the upper one of a vertical pair.
    CameraBoardSocket left = CameraBoardSocket::AUTO;
    CameraBoardSocket right = CameraBoardSocket::AUTO;
    /// Distance between the cameras along the pair's axis, in centimetres.
    float baseline = -1.0f;
    bool isVertical = false;
};

}  // namespace zel
