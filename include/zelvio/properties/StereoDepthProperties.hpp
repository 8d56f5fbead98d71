// Settings of the StereoDepth node: the stereo configuration it starts with, alignment, sizes, the
// rectification mesh assets, pools and the geometric overrides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct StereoDepthProperties : PropertiesSerializable<Properties, StereoDepthProperties> {
    /// Rectification meshes kept as node assets.
    struct RectificationMesh {
        std::string meshLeftUri;
        std::string meshRightUri;
        /// Bytes of each mesh; absent when no mesh is given.
        std::optional<std::uint32_t> meshSize;
        std::uint16_t stepWidth = 16;
        std::uint16_t stepHeight = 16;
        ZEL_PROPERTIES_MEMBERS(RectificationMesh, meshLeftUri, meshRightUri, meshSize, stepWidth, stepHeight);
    };

    StereoDepthConfig initialConfig;
    /// AUTO leaves alignment to the configuration's depth-align mode.
    CameraBoardSocket depthAlignCamera = CameraBoardSocket::AUTO;
    bool enableRectification = true;
    std::int32_t rectifyEdgeFillColor = 0;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::int32_t> outWidth;
    std::optional<std::int32_t> outHeight;
    bool outKeepAspectRatio = true;
    RectificationMesh mesh;
    bool enableRuntimeStereoModeSwitch = false;
    std::int32_t numFramesPool = 3;
    std::int32_t numPostProcessingShaves = -1;
    std::int32_t numPostProcessingMemorySlices = -1;
    bool focalLengthFromCalibration = true;
    /// true: homography only; false: with distortion correction; absent: the device decides.
    std::optional<bool> useHomographyRectification;
    bool enableFrameSync = true;
    std::optional<float> baseline;
    std::optional<float> focalLength;
    std::optional<bool> disparityToDepthUseSpecTranslation;
    std::optional<bool> rectificationUseSpecTranslation;
    std::optional<bool> depthAlignmentUseSpecTranslation;
    std::optional<float> alphaScaling;

    ZEL_PROPERTIES_MEMBERS(StereoDepthProperties,
                           initialConfig,
                           depthAlignCamera,
                           enableRectification,
                           rectifyEdgeFillColor,
                           width,
                           height,
                           outWidth,
                           outHeight,
                           outKeepAspectRatio,
                           mesh,
                           enableRuntimeStereoModeSwitch,
                           numFramesPool,
                           numPostProcessingShaves,
                           numPostProcessingMemorySlices,
                           focalLengthFromCalibration,
                           useHomographyRectification,
                           enableFrameSync,
                           baseline,
                           focalLength,
                           disparityToDepthUseSpecTranslation,
                           rectificationUseSpecTranslation,
                           depthAlignmentUseSpecTranslation,
                           alphaScaling);
};

void to_json(nlohmann::json& j, const StereoDepthProperties& properties);

}  // namespace zel
