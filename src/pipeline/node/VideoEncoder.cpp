// The video encoder's settings and its profile preset.
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace zel {
namespace node {

// Keeps the encoder's settings in properties, where the setters store what they are given without
// checking ranges. setDefaultProfilePreset writes several settings at once, so a value that should
// differ from the preset has to be set after it.
VideoEncoder::~VideoEncoder() = default;

std::shared_ptr<VideoEncoder> VideoEncoder::build(Output& source) {
    source.link(input);
    return std::static_pointer_cast<VideoEncoder>(shared_from_this());
}

void VideoEncoder::setDefaultProfilePreset(float fps, Profile profile) {
    properties.profile = profile;
    properties.frameRate = fps;
    // Each branch touches only its own settings: going from an H.264 profile to MJPEG leaves the
    // key frame interval and the bitrate as they were.
    switch(profile) {
        case Profile::H264_BASELINE:
        case Profile::H264_HIGH:
        case Profile::H264_MAIN:
        case Profile::H265_MAIN:
            // One key frame about every second, with the fraction cut off: 29.97 gives 29, and a
            // rate below 1 gives 0.
            properties.keyframeFrequency = static_cast<std::int32_t>(fps);
            // Discards a bitrate set earlier.
            properties.bitrate = 0;
            break;
        case Profile::MJPEG:
            properties.quality = 95;
            break;
    }
}

void VideoEncoder::setBitrate(int bitrate) {
    properties.bitrate = bitrate;
}
int VideoEncoder::getBitrate() const {
    return properties.bitrate;
}
// 5000 is stored as 5,000,000; the largest input that doesn't wrap is 2,147,483.
void VideoEncoder::setBitrateKbps(int bitrateKbps) {
    // Wraps like the 32-bit product the device computes instead of overflowing in C++ terms.
    properties.bitrate = static_cast<std::int32_t>(static_cast<std::uint32_t>(bitrateKbps) * 1000u);
}
int VideoEncoder::getBitrateKbps() const {
    // Whole division: a bitrate of 1500 set in bits reads back as 1.
    return properties.bitrate / 1000;
}
void VideoEncoder::setKeyframeFrequency(int frequency) {
    properties.keyframeFrequency = frequency;
}
int VideoEncoder::getKeyframeFrequency() const {
    return properties.keyframeFrequency;
}
void VideoEncoder::setNumBFrames(int numBFrames) {
    properties.numBFrames = numBFrames;
}
int VideoEncoder::getNumBFrames() const {
    return properties.numBFrames;
}
void VideoEncoder::setNumFramesPool(int frames) {
    // A negative count turns into a very large unsigned one here.
    properties.numFramesPool = static_cast<std::uint32_t>(frames);
}
int VideoEncoder::getNumFramesPool() const {
    return static_cast<int>(properties.numFramesPool);
}
void VideoEncoder::setMaxOutputFrameSize(int maxFrameSize) {
    properties.outputFrameSize = maxFrameSize;
}
int VideoEncoder::getMaxOutputFrameSize() const {
    return properties.outputFrameSize;
}
// Changes the profile alone, without the settings that the preset would bring along.
void VideoEncoder::setProfile(Profile profile) {
    properties.profile = profile;
}
VideoEncoder::Profile VideoEncoder::getProfile() const {
    return properties.profile;
}
void VideoEncoder::setQuality(int quality) {
    properties.quality = quality;
}
int VideoEncoder::getQuality() const {
    return properties.quality;
}
void VideoEncoder::setLossless(bool lossless) {
    properties.lossless = lossless;
}
bool VideoEncoder::getLossless() const {
    return properties.lossless;
}
void VideoEncoder::setRateControlMode(RateControlMode mode) {
    properties.rateCtrlMode = mode;
}
VideoEncoder::RateControlMode VideoEncoder::getRateControlMode() const {
    return properties.rateCtrlMode;
}
void VideoEncoder::setFrameRate(float frameRate) {
    // The key frame interval doesn't follow: after a preset at 30, a change to 60 leaves a key
    // frame every 30 frames, now half a second.
    properties.frameRate = frameRate;
}
float VideoEncoder::getFrameRate() const {
    return properties.frameRate;
}

}  // namespace node
}  // namespace zel
