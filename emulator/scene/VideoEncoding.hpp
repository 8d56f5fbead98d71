// The emulated device's video encoder: H.264 and H.265 as Annex-B access units and MJPEG pictures,
// produced by FFmpeg's libavcodec.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace emulator {

struct EncoderSettings {
    enum class Codec { H264_BASELINE, H264_MAIN, H264_HIGH, H265_MAIN, MJPEG };
    Codec codec = Codec::H264_MAIN;
    int width = 0;
    int height = 0;
    float frameRate = 30.0f;
    /// Bits per second; 0 lets the encoder pick a constant quality from `quality`.
    int bitrate = 0;
    /// Frames from one IDR picture to the next (at least 1).
    int keyframeFrequency = 30;
    /// B-frames between reference frames, 0 to MaxBFrames (more are taken as MaxBFrames; baseline
    /// H.264 and MJPEG have none).
    int numBFrames = 0;
    static constexpr int MaxBFrames = 16;
    /// 1 to 100 (others are held to the nearer end, which the coded frames state); used by MJPEG
    /// and by H.264/H.265 when `bitrate` is 0.
    int quality = 80;
    bool lossless = false;
};

/// Encodes NV12, YUV420p or GRAY8 frames of the configured size. Every IDR access unit carries its
/// parameter sets (VPS, SPS and PPS for H.265; SPS and PPS for H.264) in front of the picture.
/// Output frames keep the sequence number, timestamps, camera settings, instance number and
/// transformation of the input frame they code, and say whether they are I, P or B frames.
class VideoEncoding {
   public:
    /// Throws std::invalid_argument for settings no encoder here codes (a side odd or not above 0, a
    /// frame rate not above 0, not finite or above 2147483647, an H.264 bitrate below 1000 bit/s), std::runtime_error
    /// when libavcodec lacks the codec or refuses the settings (H.265 frames under 16 pixels a side).
    explicit VideoEncoding(const EncoderSettings& settings);
    ~VideoEncoding();
    VideoEncoding(const VideoEncoding&) = delete;
    VideoEncoding& operator=(const VideoEncoding&) = delete;

    /// The coded frames the encoder releases for this input (none while B-frames wait, possibly
    /// several later). Throws std::invalid_argument for another size or an unsupported type.
    std::vector<std::shared_ptr<EncodedFrame>> encode(const ImgFrame& frame);
    /// Drains the frames still held for reordering; the encoder takes no input afterwards.
    std::vector<std::shared_ptr<EncodedFrame>> flush();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emulator
}  // namespace zel
