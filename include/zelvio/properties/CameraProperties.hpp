// Settings of the Camera node, with the image outputs the application requested from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/common/CameraSensorType.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/properties/ImgFrameCapability.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct CameraProperties : PropertiesSerializable<Properties, CameraProperties> {
    /// One entry per requested output, in request order; the i-th feeds the output keyed "i".
    std::vector<ImgFrameCapability> outputRequests;
    CameraControl initialControl;
    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    CameraSensorType sensorType = static_cast<CameraSensorType>(-1);
    std::string cameraName;
    CameraImageOrientation imageOrientation = CameraImageOrientation::AUTO;
    // -1 in the sizes and rates below means "not set".
    std::int32_t resolutionWidth = -1;
    std::int32_t resolutionHeight = -1;
    std::int32_t mockIspWidth = -1;
    std::int32_t mockIspHeight = -1;
    float mockIspFps = -1.0f;
    float fps = -1.0f;
    std::int32_t isp3aFps = 0;
    std::int32_t numFramesPoolRaw = 3;
    /// Bytes.
    std::int32_t maxSizePoolRaw = 10 * 1024 * 1024;
    std::int32_t numFramesPoolIsp = 3;
    std::int32_t maxSizePoolIsp = 10 * 1024 * 1024;
    std::int32_t numFramesPoolVideo = 4;
    std::int32_t numFramesPoolPreview = 4;
    std::int32_t numFramesPoolStill = 4;
    std::optional<std::int32_t> numFramesPoolOutputs;
    std::optional<std::int32_t> maxSizePoolOutputs;

    /// Refuses (std::bad_variant_access) a capability whose size or frame rate holds no value
    /// before any byte is written, so `data` is never left half-encoded.
    void serialize(std::vector<std::uint8_t>& data, SerializationType type) const override;

    // The device reads the control first and the requests last, whatever the declaration order.
    ZEL_PROPERTIES_MEMBERS(CameraProperties,
                  initialControl,
                  boardSocket,
                  sensorType,
                  cameraName,
                  imageOrientation,
                  resolutionWidth,
                  resolutionHeight,
                  mockIspWidth,
                  mockIspHeight,
                  mockIspFps,
                  fps,
                  isp3aFps,
                  numFramesPoolRaw,
                  maxSizePoolRaw,
                  numFramesPoolIsp,
                  maxSizePoolIsp,
                  numFramesPoolVideo,
                  numFramesPoolPreview,
                  numFramesPoolStill,
                  numFramesPoolOutputs,
                  maxSizePoolOutputs,
                  outputRequests);
};

}  // namespace zel
