// The Camera node's output requests, and its rules that need no device: binding to one of the
// connected sensors, the full-resolution mode choice and the check for unconsumed outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zelvio/pipeline/node/Camera.hpp"

namespace zel {
namespace node {

class Camera::Impl {
   public:
    struct OutputRequest {
        std::int32_t index;
        ImgFrameCapability capability;
        bool onHost;
    };

    /// Binds `camera` to the sensor on `boardSocket` among `connected` (Camera::build without the
    /// device round trip).
    static void build(Camera& camera,
                      const std::vector<CameraFeatures>& connected,
                      CameraBoardSocket boardSocket,
                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& sensorResolution,
                      std::optional<float> sensorFps);
    /// The size a full-resolution request asks for.
    static std::pair<std::uint32_t, std::uint32_t> fullResolutionSize(const CameraFeatures& features, bool useHighestResolution);
    static void buildStage1(Camera& camera);

    Output* registerRequest(Camera& camera, const ImgFrameCapability& capability, bool onHost);

    std::int32_t nextRequestId = 0;
    std::vector<OutputRequest> requests;
};

}  // namespace node
}  // namespace zel
