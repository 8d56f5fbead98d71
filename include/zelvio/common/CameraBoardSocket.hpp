// Camera sockets of a board; in every wire and JSON form a socket is its number.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

enum class CameraBoardSocket : std::int32_t {
    AUTO = -1,
    CAM_A = 0,
    CAM_B,
    CAM_C,
    CAM_D,
    CAM_E,
    CAM_F,
    CAM_G,
    CAM_H,
    CAM_I,
    CAM_J,
    CBA,
};

/// "CAM_A" to "CAM_J", "CBA", "AUTO", else "UNKNOWN".
std::string toString(CameraBoardSocket socket);

}  // namespace zel
