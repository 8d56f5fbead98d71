// Rules the camera nodes share: socket numbering, record names and the crop-free ISP scaling.
#pragma once

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/SourceNode.hpp"

namespace zel {
namespace node {
namespace detail {

inline CameraBoardSocket socketFromCamId(std::int64_t id) {
    if(id < 0 || id > 3) throw std::invalid_argument(fmt::format("CamId value: {} is invalid.", id));
    return static_cast<CameraBoardSocket>(id);
}

inline SourceNode::NodeRecordParams cameraRecordParams(CameraBoardSocket socket) {
    // A recording is found again on replay by its socket, so an unresolved socket cannot be recorded.
    if(socket == CameraBoardSocket::AUTO) throw std::runtime_error("For record and replay functionality, board socket must be specified (Camera).");
    return {true, "Camera" + toString(socket)};
}

}  // namespace detail
}  // namespace node
}  // namespace zel
