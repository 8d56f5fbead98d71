// Settings of the fixed-output colour camera node: sensor mode, output sizes, ISP scale, pools, warp mesh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/CameraImageOrientation.hpp"
#include "zelvio/common/FrameEvent.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/properties/Properties.hpp"

namespace zel {

struct ColorCameraProperties : PropertiesSerializable<Properties, ColorCameraProperties> {
    /// Channel order of the preview; the node reads and writes it through `previewType`.
    enum class ColorOrder : std::int32_t { BGR = 0, RGB = 1 };

    /// Each name gives the sensor width and height.
    enum class SensorResolution : std::int32_t {
        RES_1920X1080 = 0,
        RES_3840X2160 = 1,
        RES_4056X3040 = 2,
        RES_4208X3120 = 3,
        RES_1280X720 = 4,
        RES_1280X800 = 5,
        RES_1920X1200 = 6,
        RES_2592X1944 = 7,
        RES_4000X3000 = 8,
        RES_5312X6000 = 9,
        RES_8000X6000 = 10,
        RES_240X180 = 11,
        RES_1280X962 = 12,
        RES_2000X1500 = 13,
        RES_2028X1520 = 14,
        RES_2104X1560 = 15,
        RES_1440X1080 = 16,
        RES_1352X1012 = 17,
        RES_2024X1520 = 18,
    };

    /// Where the device takes the mesh that warps the ISP output; passed through unchanged.
    enum class WarpMeshSource : std::int32_t { AUTO = -1, NONE = 0, CALIBRATION = 1, URI = 2 };

    /// A direction whose numerator or denominator is not above 0 is unscaled.
    struct IspScale {
        std::int32_t horizNumerator = 0;
        std::int32_t horizDenominator = 0;
        std::int32_t vertNumerator = 0;
        std::int32_t vertDenominator = 0;

        ZEL_PROPERTIES_MEMBERS(IspScale, horizNumerator, horizDenominator, vertNumerator, vertDenominator);
    };

    CameraControl initialControl;
    CameraBoardSocket boardSocket = CameraBoardSocket::AUTO;
    std::string cameraName;
    CameraImageOrientation imageOrientation = CameraImageOrientation::AUTO;
    ImgFrame::Type previewType = ImgFrame::Type::BGR888p;
    std::uint32_t previewHeight = 300;
    std::uint32_t previewWidth = 300;
    // -1 sizes are derived from the sensor resolution and the ISP scale.
    std::int32_t videoWidth = -1;
    std::int32_t videoHeight = -1;
    std::int32_t stillWidth = -1;
    std::int32_t stillHeight = -1;
    std::int32_t mockIspWidth = -1;
    std::int32_t mockIspHeight = -1;
    SensorResolution resolution = SensorResolution::RES_1920X1080;
    /// 0 and -1 stand for 30.
    float fps = 30.0f;
    std::int32_t isp3aFps = 0;
    /// Normalized crop origin in [0, 1); -1 centres the crop.
    float sensorCropX = -1.0f;
    float sensorCropY = -1.0f;
    bool previewKeepAspectRatio = true;
    IspScale ispScale;
    std::int32_t numFramesPoolRaw = 3;
    std::int32_t numFramesPoolIsp = 3;
    std::int32_t numFramesPoolVideo = 4;
    std::int32_t numFramesPoolPreview = 4;
    std::int32_t numFramesPoolStill = 4;
    WarpMeshSource warpMeshSource = WarpMeshSource::NONE;
    std::string warpMeshUri;
    std::int32_t warpMeshWidth = 0;
    std::int32_t warpMeshHeight = 0;
    float calibAlpha = 1.0f;
    std::int32_t warpMeshStepWidth = 32;
    std::int32_t warpMeshStepHeight = 32;
    std::vector<FrameEvent> eventFilter;
    /// Absent until the application chooses the packing of raw frames.
    std::optional<bool> rawPacked;

    ZEL_PROPERTIES_MEMBERS(ColorCameraProperties,
                  initialControl,
                  boardSocket,
                  cameraName,
                  imageOrientation,
                  previewType,
                  previewHeight,
                  previewWidth,
                  videoWidth,
                  videoHeight,
                  stillWidth,
                  stillHeight,
                  mockIspWidth,
                  mockIspHeight,
                  resolution,
                  fps,
                  isp3aFps,
                  sensorCropX,
                  sensorCropY,
                  previewKeepAspectRatio,
                  ispScale,
                  numFramesPoolRaw,
                  numFramesPoolIsp,
                  numFramesPoolVideo,
                  numFramesPoolPreview,
                  numFramesPoolStill,
                  warpMeshSource,
                  warpMeshUri,
                  warpMeshWidth,
                  warpMeshHeight,
                  calibAlpha,
                  warpMeshStepWidth,
                  warpMeshStepHeight,
                  eventFilter,
                  rawPacked);
};

}  // namespace zel
