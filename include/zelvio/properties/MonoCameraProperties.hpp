// Settings of the fixed-output monochrome camera node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/common/FrameEvent.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct MonoCameraProperties : PropertiesSerializable<Properties, MonoCameraProperties> {
    /// Width x height of the sensor.
    enum class SensorResolution : std::int32_t {
        RES_1280X720 = 0,
        RES_1280X800 = 1,
        RES_640X400 = 2,
        RES_640X480 = 3,
        RES_1920X1200 = 4,
        RES_4000X3000 = 5,
        RES_4224X3136 = 6,
    };

    CameraControl initialControl;
    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    std::string cameraName;
    CameraImageOrientation imageOrientation = CameraImageOrientation::AUTO;
    SensorResolution resolution = SensorResolution::RES_1280X720;
    std::int32_t mockIspWidth = -1;
    std::int32_t mockIspHeight = -1;
    /// 0 and -1 stand for 30.
    float fps = 30.0f;
    std::int32_t isp3aFps = 0;
    std::int32_t numFramesPool = 3;
    std::int32_t numFramesPoolRaw = 3;
    /// Kept and copied with the struct, but the device's mono camera does not read it: neither
    /// encoding carries it.
    std::vector<FrameEvent> eventFilter;
    /// Absent until the application chooses the packing of raw frames.
    std::optional<bool> rawPacked;

    // The device reads the mock-ISP size before the resolution.
    ZEL_PROPERTIES_MEMBERS(MonoCameraProperties,
                  initialControl,
                  boardSocket,
                  cameraName,
                  imageOrientation,
                  mockIspWidth,
                  mockIspHeight,
                  resolution,
                  fps,
                  isp3aFps,
                  numFramesPool,
                  numFramesPoolRaw,
                  rawPacked);
};

}  // namespace zel
