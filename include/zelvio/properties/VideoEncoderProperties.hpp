// Settings of the hardware video and JPEG encoder.
#pragma once

#include <cstdint>

#include "zelvio/properties/Properties.hpp"

namespace zel {

struct VideoEncoderProperties : PropertiesSerializable<Properties, VideoEncoderProperties> {
    /// Values below MJPEG are the H.264 and H.265 profiles; the node's preset relies on that order.
    enum class Profile : std::int32_t { H264_BASELINE = 0, H264_HIGH = 1, H264_MAIN = 2, H265_MAIN = 3, MJPEG = 4 };
    /// Passed to the device encoder as it stands.
    enum class RateControlMode : std::int32_t { CBR = 0, VBR = 1 };

    /// Bits per second; 0 leaves the choice to the encoder.
    std::int32_t bitrate = 0;
    std::int32_t keyframeFrequency = 30;
    std::int32_t maxBitrate = 0;
    std::int32_t numBFrames = 0;
    std::uint32_t numFramesPool = 0;
    /// Largest encoded frame in bytes; 0 lets the device choose.
    std::int32_t outputFrameSize = 0;
    Profile profile = Profile::H264_BASELINE;
    std::int32_t quality = 80;
    bool lossless = false;
    RateControlMode rateCtrlMode = RateControlMode::CBR;
    float frameRate = 30.0f;

    ZEL_PROPERTIES_MEMBERS(VideoEncoderProperties,
                           bitrate,
                           keyframeFrequency,
                           maxBitrate,
                           numBFrames,
                           numFramesPool,
                           outputFrameSize,
                           profile,
                           quality,
                           lossless,
                           rateCtrlMode,
                           frameRate);
};

void to_json(nlohmann::json& j, const VideoEncoderProperties& properties);

}  // namespace zel
