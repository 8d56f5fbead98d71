// Settings of the time-of-flight block: the configuration it starts with, its sensor and pools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ToFProperties : PropertiesSerializable<Properties, ToFProperties> {
    /// Only the twelve settings travel; the message header does not.
    ToFConfig initialConfig;
    std::int32_t numFramesPool = 4;
    std::optional<std::int32_t> numShaves;
    std::vector<std::int32_t> warpHwIds;
    bool enableUndistortion = false;
    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    std::string cameraName;
    CameraImageOrientation imageOrientation = CameraImageOrientation::AUTO;
    /// 0: no rate asked for.
    float fps = 0.0f;
    std::int32_t numFramesPoolRaw = 3;
    ZEL_PROPERTIES_MEMBERS(ToFProperties,
                           initialConfig,
                           numFramesPool,
                           numShaves,
                           warpHwIds,
                           enableUndistortion,
                           boardSocket,
                           cameraName,
                           imageOrientation,
                           fps,
                           numFramesPoolRaw);
};

}  // namespace zel
