// The device's hardware video and JPEG encoder: frames in, encoded frames out.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/VideoEncoderProperties.hpp"

namespace zel {
namespace node {

class VideoEncoder : public DeviceNodeCRTP<DeviceNode, VideoEncoder, VideoEncoderProperties, true> {
   public:
    static constexpr const char* NAME = "VideoEncoder";
    using Profile = VideoEncoderProperties::Profile;
    using RateControlMode = VideoEncoderProperties::RateControlMode;

    VideoEncoder() = default;
    explicit VideoEncoder(std::unique_ptr<VideoEncoderProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    ~VideoEncoder() override;

    Input input{*this, {"in", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    Output bitstream{*this, {"bitstream", "", {{DatatypeEnum::ImgFrame, false}}}};
    Output out{*this, {"out", "", {{DatatypeEnum::EncodedFrame, false}}}};

    /// Links `input` to "in"; the node must be owned by a shared pointer.
    std::shared_ptr<VideoEncoder> build(Output& input);

    /// Sets profile and frame rate; an H.264/H.265 profile also sets one keyframe per second of
    /// frames and leaves the bitrate to the encoder, MJPEG sets quality 95.
    void setDefaultProfilePreset(float fps, Profile profile);

    void setBitrate(int bitrate);
    int getBitrate() const;
    void setBitrateKbps(int bitrateKbps);
    int getBitrateKbps() const;
    void setKeyframeFrequency(int frequency);
    int getKeyframeFrequency() const;
    void setNumBFrames(int numBFrames);
    int getNumBFrames() const;
    void setNumFramesPool(int frames);
    int getNumFramesPool() const;
    void setMaxOutputFrameSize(int maxFrameSize);
    int getMaxOutputFrameSize() const;
    void setProfile(Profile profile);
    Profile getProfile() const;
    void setQuality(int quality);
    int getQuality() const;
    void setLossless(bool lossless);
    bool getLossless() const;
    void setRateControlMode(RateControlMode mode);
    RateControlMode getRateControlMode() const;
    void setFrameRate(float frameRate);
    float getFrameRate() const;
};

}  // namespace node
}  // namespace zel
