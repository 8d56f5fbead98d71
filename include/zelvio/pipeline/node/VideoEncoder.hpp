// The device's hardware video and JPEG encoder: frames in, encoded frames out.
#pragma once

#include <memory>

#include "zelvio/pipeline/DeviceNode.hpp"
#include "zelvio/properties/VideoEncoderProperties.hpp"

namespace zel {
namespace node {

/// Encodes frames (NV12 or GRAY8) to H.264, H.265 or MJPEG on the device: each frame becomes one EncodedFrame
/// with its type, quality and timestamps. Set a profile and rate with setDefaultProfilePreset() or the
/// setters before the pipeline starts.
class VideoEncoder : public DeviceNodeCRTP<DeviceNode, VideoEncoder, VideoEncoderProperties, true> {
   public:
    /// The node's type name.
    static constexpr const char* NAME = "VideoEncoder";
    /// The codec and its profile (H.264 baseline, main or high; H.265 main; MJPEG).
    using Profile = VideoEncoderProperties::Profile;
    /// Constant or variable bitrate.
    using RateControlMode = VideoEncoderProperties::RateControlMode;

    VideoEncoder() = default;
    /// A node with ready-made properties, for pipelines rebuilt from a schema.
    explicit VideoEncoder(std::unique_ptr<VideoEncoderProperties> props) : DeviceNodeCRTP(std::move(props)) {}
    /// Ends the node.
    ~VideoEncoder() override;

    /// The frames to encode.
    Input input{*this, {"in", "", true, 3, {{DatatypeEnum::ImgFrame, true}}, false}};
    /// The coded data as a bare frame (older form): bytes only, no frame type.
    Output bitstream{*this, {"bitstream", "", {{DatatypeEnum::ImgFrame, false}}}};
    /// The coded data with frame type, size and timestamps; what a recorder or decoder takes.
    Output out{*this, {"out", "", {{DatatypeEnum::EncodedFrame, false}}}};

    /// Links `input` to "in"; the node must be owned by a shared pointer.
    std::shared_ptr<VideoEncoder> build(Output& input);

    /// Sets profile and frame rate; an H.264/H.265 profile also sets one keyframe per second of
    /// frames and leaves the bitrate to the encoder, MJPEG sets quality 95.
    void setDefaultProfilePreset(float fps, Profile profile);

    /// The target bitrate in bits per second (0: the encoder chooses from size and rate).
    void setBitrate(int bitrate);
    /// The target bitrate in bits per second.
    int getBitrate() const;
    /// The target bitrate in kilobits per second.
    void setBitrateKbps(int bitrateKbps);
    /// The target bitrate in kilobits per second.
    int getBitrateKbps() const;
    /// One keyframe (I-frame) every `frequency` frames.
    void setKeyframeFrequency(int frequency);
    /// How many frames lie between two keyframes.
    int getKeyframeFrequency() const;
    /// How many B-frames come between reference frames (0 for the lowest latency).
    void setNumBFrames(int numBFrames);
    /// How many B-frames come between reference frames.
    int getNumBFrames() const;
    /// How many encoded frames the output keeps in its pool.
    void setNumFramesPool(int frames);
    /// How many encoded frames the output's pool keeps.
    int getNumFramesPool() const;
    /// The largest encoded frame in bytes the node may produce (0: the device chooses).
    void setMaxOutputFrameSize(int maxFrameSize);
    /// The largest encoded frame in bytes, as set.
    int getMaxOutputFrameSize() const;
    /// The codec and profile to encode with.
    void setProfile(Profile profile);
    /// The codec and profile the node encodes with.
    Profile getProfile() const;
    /// The quality (1 to 100) of MJPEG or of a variable-bitrate stream.
    void setQuality(int quality);
    /// The encoding quality, 1 to 100.
    int getQuality() const;
    /// Encodes MJPEG without loss.
    void setLossless(bool lossless);
    /// Whether MJPEG is encoded without loss.
    bool getLossless() const;
    /// Whether the bitrate stays constant or may vary with the picture.
    void setRateControlMode(RateControlMode mode);
    /// The rate-control mode.
    RateControlMode getRateControlMode() const;
    /// The frame rate the stream is encoded for (the timing the bitrate is spread over).
    void setFrameRate(float frameRate);
    /// The frame rate the stream is encoded for.
    float getFrameRate() const;
};

}  // namespace node
}  // namespace zel
