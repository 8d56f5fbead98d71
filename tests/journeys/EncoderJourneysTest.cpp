// The video encoder on each profile and rate control the node offers, fed by the colour and the mono
// cameras at sizes of the user's choosing. The oracle is FFmpeg: ffprobe reads each stream back
// (codec, profile, size, frame count, which frames are key frames) and ffmpeg decodes it, and the
// decoded pictures are compared with the camera's own frames of the same capture, which the
// application receives beside the encoded ones.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Emulator.hpp"
#include "support/NodeWords.hpp"
#include "support/Wait.hpp"
#include "support/Oracle.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace zel {
namespace {

using Profile = VideoEncoderProperties::Profile;
using RateControl = VideoEncoderProperties::RateControlMode;

const auto Deadline = 2 * test::patience();
constexpr int Frames = 24;
constexpr float Fps = 15.0f;

struct StreamFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("journey-" + std::to_string(getpid()) + ".bin");
    ~StreamFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

struct Source {
    CameraBoardSocket socket;
    std::uint32_t width, height;
    ImgFrame::Type type;
    bool isp = false;  // the camera's own image-processor output (NV12 at the sensor's size)
};

struct Case {
    const char* name;
    const char* why;
    Source source;
    Profile profile;
    int keyframeFrequency;
    int numBFrames;
    bool lossless;
    int bitrate;  // bits per second; 0: quality
    int quality;
    RateControl rateControl;
    bool preset;  // setDefaultProfilePreset(Fps, profile) before the other settings
    // What ffprobe must report.
    const char* codec;
    const char* ffprobeProfile;
    double minPsnr;  // of the decoded luma against the camera's; infinity: identical
    float encoderFps = 0.0f;  // the encoder's frame rate when it is not the camera's
};

// Names the case in test listings instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.why;
}

const Source Colour{CameraBoardSocket::CAM_A, 640, 360, ImgFrame::Type::NV12};
const Source SmallColour{CameraBoardSocket::CAM_A, 480, 270, ImgFrame::Type::NV12};
const Source Left{CameraBoardSocket::CAM_B, 640, 400, ImgFrame::Type::GRAY8};
const Source Right{CameraBoardSocket::CAM_C, 320, 200, ImgFrame::Type::GRAY8};
const Source Isp{CameraBoardSocket::CAM_A, 1920, 1080, ImgFrame::Type::NV12, true};
constexpr double Exact = INFINITY;

const Case Cases[] = {
    {"H264BaselineColour", "H.264 baseline from the colour camera, a key frame every 8", Colour, Profile::H264_BASELINE, 8, 0, false, 0, 80, RateControl::CBR, false, "h264",
     "Constrained Baseline", 30.0},
    {"H264MainBFramesVbrLeft", "H.264 main with two B-frames at 1 Mbit/s VBR from the left camera", Left, Profile::H264_MAIN, 12, 2, false, 1000000, 80, RateControl::VBR, false, "h264",
     "Main", 24.0},
    {"H264HighCbrSmallColour", "H.264 high at 4 Mbit/s CBR from the colour camera at 480 x 270", SmallColour, Profile::H264_HIGH, 30, 0, false, 4000000, 80, RateControl::CBR, false,
     "h264", "High", 30.0},
    {"H264LosslessColour", "H.264 lossless from the colour camera", Colour, Profile::H264_HIGH, 10, 0, true, 0, 80, RateControl::CBR, false, "h264", nullptr, Exact},
    {"H265QualityRight", "H.265 main at quality 50 from the right camera, a key frame every 5", Right, Profile::H265_MAIN, 5, 0, false, 0, 50, RateControl::CBR, false, "hevc",
     "Main", 20.0},
    {"H265PresetBitrateSmallColour", "H.265 preset (a key frame a second) at 2 Mbit/s from the colour camera at 480 x 270", SmallColour, Profile::H265_MAIN, 0, 0, false, 2000000, 80,
     RateControl::CBR, true, "hevc", "Main", 28.0},
    {"H265BFramesColour", "H.265 main with eight B-frames from the colour camera, a key frame every 12", Colour, Profile::H265_MAIN, 12, 8, false, 0, 80, RateControl::CBR, false,
     "hevc", "Main", 28.0},
    {"H265TooManyBFramesLeft", "H.265 main with 20 B-frames asked (16 are put between references) from the left camera", Left, Profile::H265_MAIN, 30, 20, false, 0, 80,
     RateControl::CBR, false, "hevc", "Main", 20.0},
    {"H265LosslessLeft", "H.265 lossless from the left camera", Left, Profile::H265_MAIN, 10, 0, true, 0, 80, RateControl::CBR, false, "hevc", nullptr, Exact},
    {"MjpegPresetColour", "MJPEG preset (quality 95) from the colour camera", Colour, Profile::MJPEG, 0, 0, false, 0, 0, RateControl::CBR, true, "mjpeg", nullptr, 36.0},
    {"H264MainIsp", "H.264 main from the colour camera's full-size image-processor output", Isp, Profile::H264_MAIN, 6, 0, false, 0, 80, RateControl::CBR, false, "h264", "Main",
     30.0},
    {"MjpegQualityLeft", "MJPEG at quality 30 from the left camera", Left, Profile::MJPEG, 0, 0, false, 0, 30, RateControl::CBR, false, "mjpeg", nullptr, 26.0},
    {"MjpegBFramesAsked", "MJPEG with two B-frames asked (JPEG pictures have none) from the colour camera", Colour, Profile::MJPEG, 0, 2, false, 0, 80, RateControl::CBR, false,
     "mjpeg", nullptr, 30.0},
    // Frame rates the camera does not run at: the stream states the encoder's rate, and a bitrate
    // is spent per frame at that rate.
    {"H264HalfAFrameASecond", "H.264 main at an encoder rate of half a frame a second", Colour, Profile::H264_MAIN, 8, 0, false, 0, 80, RateControl::CBR, false, "h264", "Main", 30.0,
     0.5f},
    {"H264AboveTheCamera", "H.264 high at 1 Mbit/s and 60 frames a second, four times the camera's rate", Colour, Profile::H264_HIGH, 10, 0, false, 1000000, 80, RateControl::CBR,
     false, "h264", "High", 20.0, 60.0f},
    {"H265ThousandFramesASecond", "H.265 main at 1000 frames a second", Right, Profile::H265_MAIN, 6, 0, false, 0, 80, RateControl::CBR, false, "hevc", "Main", 20.0, 1000.0f},
    {"H264ThreeHundredThousandFramesASecond", "H.264 main at 300000 frames a second, beyond the fractions of a frame a second the stream states", Right,
     Profile::H264_MAIN, 6, 0, false, 0, 80, RateControl::CBR, false, "h264", "Main", 20.0, 300000.0f},
    {"H264NtscRate", "H.264 baseline at 29.97 frames a second", Right, Profile::H264_BASELINE, 30, 0, false, 0, 80, RateControl::CBR, false, "h264", "Constrained Baseline",
     26.0, 29.97f},
    // Key frame intervals and rates at their ends.
    {"H264EveryFrameAKeyFrame", "H.264 main with a key frame every frame", Left, Profile::H264_MAIN, 1, 0, false, 0, 80, RateControl::CBR, false, "h264", "Main", 27.0},
    {"H265OneKeyFrame", "H.265 main with a key frame every 1000 frames: only the first", Colour, Profile::H265_MAIN, 1000, 0, false, 0, 80, RateControl::CBR, false, "hevc", "Main",
     28.0},
    {"H264LargestBitrate", "H.264 high at the largest bitrate (2147483647 bit/s): the pictures as fine as they come", Colour, Profile::H264_HIGH, 12, 0, false, 2147483647, 80,
     RateControl::CBR, false, "h264", "High", 40.0},
    {"H265OneBitASecond", "H.265 main at 1 bit/s: the coarsest pictures the encoder makes, still the scene", SmallColour, Profile::H265_MAIN, 12, 0, false, 1, 80, RateControl::CBR,
     false, "hevc", "Main", 14.0},
    {"H264QualityOne", "H.264 main at quality 1, the coarsest", Colour, Profile::H264_MAIN, 12, 0, false, 0, 1, RateControl::CBR, false, "h264", "Main", 18.0},
    {"MjpegQualityHundred", "MJPEG at quality 100, the finest", Colour, Profile::MJPEG, 0, 0, false, 0, 100, RateControl::CBR, false, "mjpeg", nullptr, 40.0},
    // Qualities beyond 1 to 100: coded, and stated, at the nearer end.
    {"MjpegQualityAboveTheScale", "MJPEG at quality 150, coded as the finest", Colour, Profile::MJPEG, 0, 0, false, 0, 150, RateControl::CBR, false, "mjpeg", nullptr, 40.0},
    {"H264QualityZero", "H.264 main at quality 0, coded as the coarsest", Colour, Profile::H264_MAIN, 12, 0, false, 0, 0, RateControl::CBR, false, "h264", "Main", 18.0},
};

// A bitrate this far from what the pictures need is beyond rate control: the stream is checked to
// code and decode, not to keep near it.
constexpr int LeastKeptBitrate = 100000, MostKeptBitrate = 20000000;

// The luma plane of a camera frame as an 8-bit picture of its size.
cv::Mat luma(ImgFrame& frame) {
    const int w = static_cast<int>(frame.getWidth()), h = static_cast<int>(frame.getHeight());
    const auto data = frame.getData();
    return cv::Mat(h, w, CV_8UC1, const_cast<std::uint8_t*>(data.data()), frame.getStride()).clone();
}

double psnr(const cv::Mat& a, const cv::Mat& b) {
    const double n = cv::norm(a, b, cv::NORM_L2SQR) / static_cast<double>(a.total());
    return n == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / n);
}

class EncoderJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Case>> {
   protected:
    void walk(const Case& c);
};

void EncoderJourneys::walk(const Case& c) {
    const float encoderFps = c.encoderFps > 0.0f ? c.encoderFps : Fps;
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(c.source.socket);
    auto output = c.source.isp ? camera->requestIspOutput(Fps) : camera->requestOutput({c.source.width, c.source.height}, c.source.type, ImgResizeMode::CROP, Fps);
    auto encoder = pipeline.create<node::VideoEncoder>();
    if(c.preset) encoder->setDefaultProfilePreset(Fps, c.profile);
    encoder->setProfile(c.profile);
    if(!c.preset) {
        encoder->setFrameRate(encoderFps);
        encoder->setKeyframeFrequency(c.keyframeFrequency);
        encoder->setQuality(c.quality);
    }
    encoder->setNumBFrames(c.numBFrames);
    encoder->setLossless(c.lossless);
    encoder->setBitrate(c.bitrate);
    encoder->setRateControlMode(c.rateControl);
    encoder->build(*output);
    test::NodeWords words(*device, *encoder, "VideoEncoder");
    // Every queue blocking and deep enough for the whole journey: the application loses nothing.
    // The camera's frames, read last, run ahead of the coded ones by what the encoder holds (up to
    // 16 B-frames and its look-ahead): a full queue of them would hold the camera back, and with it
    // the encoder, since the device keeps few frames beyond the queue.
    auto coded = encoder->out.createOutputQueue(2 * Frames, true);
    auto bitstream = encoder->bitstream.createOutputQueue(2 * Frames, true);
    auto raw = output->createOutputQueue(4 * Frames, true);
    pipeline.start();
    std::vector<std::shared_ptr<EncodedFrame>> frames;
    std::vector<std::shared_ptr<ImgFrame>> bitstreamFrames;
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> camera_;
    bool timedOut = false;
    while(frames.size() < static_cast<std::size_t>(Frames)) {
        auto frame = coded->get<EncodedFrame>(Deadline, timedOut);
        if(!frame) break;
        frames.push_back(frame);
        auto same = bitstream->get<ImgFrame>(Deadline, timedOut);
        if(same) bitstreamFrames.push_back(same);
    }
    // The camera frames of the coded ones, up to the latest coded (the camera may have sent more
    // while the encoder held some, and with many B-frames a reference is coded well ahead).
    std::int64_t latest = 0;
    for(const auto& f : frames) latest = std::max(latest, f->getSequenceNum());
    while(camera_.empty() || camera_.rbegin()->first < latest) {
        auto frame = raw->get<ImgFrame>(Deadline, timedOut);
        if(!frame) break;
        camera_[frame->getSequenceNum()] = frame;
    }
    pipeline.stop();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(Frames)) << "encoded frames before the deadline\n" << emulator->log();
    if(c.numBFrames > 16) {
        const std::string said = std::to_string(c.numBFrames) + " B-frames asked; the encoder puts at most 16 between reference frames";
        EXPECT_TRUE(words.said(said)) << "the encoder did not say \"" << said << "\"; it said:\n" << words.all();
    }

    // Metadata the application reads without decoding.
    const auto expectedProfile = c.profile == Profile::MJPEG ? EncodedFrame::Profile::JPEG
                                 : c.profile == Profile::H265_MAIN ? EncodedFrame::Profile::HEVC
                                                                  : EncodedFrame::Profile::AVC;
    // The quality the encoder coded with: the node's own (80, or the JPEG preset's 95) unless
    // one was set, held to 1 to 100.
    const int expectedQuality = c.preset ? (c.profile == Profile::MJPEG ? 95 : 80) : std::clamp(c.quality, 1, 100);
    for(const auto& f : frames) {
        EXPECT_EQ(f->getProfile(), expectedProfile);
        EXPECT_EQ(f->getQuality(), static_cast<std::uint32_t>(expectedQuality));
        EXPECT_EQ(f->getWidth(), c.source.width);
        EXPECT_EQ(f->getHeight(), c.source.height);
        EXPECT_EQ(f->getLossless(), c.lossless);
        EXPECT_EQ(f->getInstanceNum(), static_cast<std::uint32_t>(c.source.socket));
    }
    // The bitstream output carries the same bytes as ImgFrame messages.
    ASSERT_EQ(bitstreamFrames.size(), frames.size());
    for(std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(bitstreamFrames[i]->getType(), ImgFrame::Type::BITSTREAM);
        EXPECT_EQ(bitstreamFrames[i]->getSequenceNum(), frames[i]->getSequenceNum());
        const auto a = bitstreamFrames[i]->getData();
        const auto b = frames[i]->getData();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "bitstream frame " << i;
    }

    StreamFile file;
    {
        std::ofstream out(file.path, std::ios::binary);
        for(const auto& f : frames) out.write(reinterpret_cast<const char*>(f->getData().data()), static_cast<std::streamsize>(f->getData().size()));
    }
    const std::string format = c.profile == Profile::MJPEG ? "mjpeg" : c.profile == Profile::H265_MAIN ? "hevc" : "h264";
    const auto probed = nlohmann::json::parse(zel::test::runCommand("ffprobe -v error -f " + format + " -show_entries stream=codec_name,profile,width,height,r_frame_rate -show_entries "
                                                  "frame=pict_type,key_frame -of json "
                                                  + file.path.string()).output,
                                              nullptr, false);
    ASSERT_FALSE(probed.is_discarded()) << "ffprobe gave no JSON";
    ASSERT_EQ(probed["streams"].size(), 1u);
    const auto& stream = probed["streams"][0];
    EXPECT_EQ(stream.value("codec_name", ""), c.codec);
    EXPECT_EQ(stream.value("width", 0), static_cast<int>(c.source.width));
    EXPECT_EQ(stream.value("height", 0), static_cast<int>(c.source.height));
    if(c.ffprobeProfile != nullptr) {
        EXPECT_EQ(stream.value("profile", ""), c.ffprobeProfile);
    }
    // An H.264 or H.265 stream states its frame rate in its timing (a JPEG picture has none): the
    // encoder's, so that a player shows the frames at the pace they were coded for.
    if(c.profile != Profile::MJPEG) {
        const std::string rate = stream.value("r_frame_rate", "");
        const auto slash = rate.find('/');
        ASSERT_NE(slash, std::string::npos) << "ffprobe's frame rate \"" << rate << "\"";
        const double stated = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
        EXPECT_NEAR(stated, encoderFps, 1e-4 * encoderFps) << "the stream states " << rate << " frames a second";
    }
    const auto& probedFrames = probed["frames"];
    EXPECT_EQ(probedFrames.size(), frames.size()) << "frames ffprobe decodes";

    // Key frames, in display order, exactly every keyframeFrequency frames from the first; the
    // frame types the library reads from the slices agree with ffprobe's.
    const int interval = c.profile == Profile::MJPEG ? 1 : c.preset ? static_cast<int>(Fps) : c.keyframeFrequency;
    std::string ours, theirs, expected;
    auto inDisplayOrder = frames;
    std::sort(inDisplayOrder.begin(), inDisplayOrder.end(), [](const auto& a, const auto& b) { return a->getSequenceNum() < b->getSequenceNum(); });
    for(std::size_t i = 0; i < probedFrames.size(); ++i) {
        theirs += probedFrames[i].value("key_frame", 0) == 1 ? 'K' : '.';
        expected += i % static_cast<std::size_t>(interval) == 0 ? 'K' : '.';
        if(i < inDisplayOrder.size()) ours += inDisplayOrder[i]->getFrameType() == EncodedFrame::FrameType::I ? 'K' : '.';
    }
    EXPECT_EQ(theirs, expected) << "key frames as ffprobe finds them";
    EXPECT_EQ(ours, expected) << "key frames as the encoded frames say";

    // Rate control: a stream asked for a bitrate keeps near it over the journey, its frames
    // taken at the encoder's rate.
    if(c.bitrate >= LeastKeptBitrate && c.bitrate <= MostKeptBitrate) {
        std::size_t bytes = 0;
        for(const auto& f : frames) bytes += f->getData().size();
        const double bitsPerSecond = 8.0 * static_cast<double>(bytes) * encoderFps / static_cast<double>(frames.size());
        EXPECT_GT(bitsPerSecond, 0.25 * c.bitrate);
        EXPECT_LT(bitsPerSecond, 2.5 * c.bitrate);
    }

    // The pictures: decoded by ffmpeg in display order, each against the camera's frame of that capture.
    const std::size_t w = c.source.width, h = c.source.height;
    const std::string decoded = zel::test::runCommand("ffmpeg -v error -f " + format + " -i " + file.path.string() + " -fps_mode passthrough -f rawvideo -").output;
    const std::size_t frameBytes = w * h * 3 / 2;  // every decoder here gives 4:2:0 pictures
    ASSERT_EQ(decoded.size(), frameBytes * inDisplayOrder.size()) << "decoded bytes";
    const bool fullRange = c.profile == Profile::MJPEG && c.source.type == ImgFrame::Type::NV12;
    for(std::size_t i = 0; i < inDisplayOrder.size(); ++i) {
        const auto seq = inDisplayOrder[i]->getSequenceNum();
        ASSERT_EQ(camera_.count(seq), 1u) << "the camera frame of coded frame " << seq;
        cv::Mat expectedLuma = luma(*camera_[seq]);
        // JPEG pictures are full range; a colour camera's NV12 is limited range.
        if(fullRange) expectedLuma.convertTo(expectedLuma, CV_8U, 255.0 / 219.0, -16.0 * 255.0 / 219.0);
        const cv::Mat decodedLuma(static_cast<int>(h), static_cast<int>(w), CV_8UC1, const_cast<char*>(decoded.data() + i * frameBytes));
        const double quality = psnr(decodedLuma, expectedLuma);
        if(std::isinf(c.minPsnr)) {
            EXPECT_TRUE(std::isinf(quality)) << "lossless frame " << i << " differs (PSNR " << quality << " dB)";
        } else {
            EXPECT_GT(quality, c.minPsnr) << "frame " << i;
        }
    }
}

TEST_P(EncoderJourneys, StreamReadsBackAsConfigured) {
    SCOPED_TRACE(GetParam().why);
    walk(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Profiles, EncoderJourneys, ::testing::ValuesIn(Cases), [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Frames the encoder cannot take, from an ImageManip whose configuration the application changes:
// each such frame is refused in words under the encoder's name, no encoded frame comes of it, and
// the encoder codes the frames of a type it takes once they come.
struct Refused {
    const char* name;
    const char* why;
    ImgFrame::Type camera;  // what the camera gives ImageManip, and ImageManip the encoder once it passes frames on
    std::function<void(ImageManipConfig&)> build;
    const char* words;
};

std::ostream& operator<<(std::ostream& out, const Refused& r) {
    return out << r.why;
}

const Refused RefusedCases[] = {
    {"Colour", "interleaved BGR", ImgFrame::Type::NV12, [](ImageManipConfig& c) { c.setFrameType(ImgFrame::Type::BGR888i); }, "video encoding takes NV12, YUV420p or GRAY8 frames, not BGR888i"},
    {"OddWidth", "grey of an odd width", ImgFrame::Type::GRAY8, [](ImageManipConfig& c) { c.addCrop(0, 0, 301, 200).setFrameType(ImgFrame::Type::GRAY8); },
     "video encoding needs a positive, even width and height"},
};

class EncoderRefusals : public test::OnEmulatedDevice<::testing::TestWithParam<Refused>> {};

TEST_P(EncoderRefusals, AFrameItCannotTakeIsRefusedAndTheNextThatFitsIsCoded) {
    const Refused& refused = GetParam();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> records;
    device->addLogCallback([&](LogMessage m) {
        if(m.source != "VideoEncoder") return;
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(m.text);
        changed.notify_all();
    });
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    refused.build(*manip->initialConfig);
    manip->setMaxOutputFrameSize(640 * 360 * 3);
    camera->requestOutput({640, 360}, refused.camera, ImgResizeMode::CROP, Fps)->link(manip->inputImage);
    auto configs = manip->inputConfig.createInputQueue();
    auto encoder = pipeline.create<node::VideoEncoder>()->build(manip->out);
    encoder->setProfile(Profile::H264_MAIN);
    auto coded = encoder->out.createOutputQueue(8, false);
    pipeline.start();

    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool said = changed.wait_for(lock, Deadline, [&] {
            for(const auto& r : records)
                if(r.find(refused.words) != std::string::npos) return true;
            return false;
        });
        EXPECT_TRUE(said) << "the encoder did not say \"" << refused.words << "\"";
    }
    EXPECT_EQ(coded->tryGet<EncodedFrame>(), nullptr) << "a refused frame was coded";

    // The camera's own frames pass ImageManip unchanged.
    configs->send(std::make_shared<ImageManipConfig>());
    bool timedOut = false;
    const auto frame = coded->get<EncodedFrame>(Deadline, timedOut);
    ASSERT_TRUE(frame) << "no frame coded after the refused ones";
    EXPECT_EQ(frame->getWidth(), 640u);
    EXPECT_EQ(frame->getHeight(), 360u);
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Inputs, EncoderRefusals, ::testing::ValuesIn(RefusedCases), [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// Settings the encoder cannot code with: the first frame is refused in words under the encoder's
// name, the frames after it are skipped without a word more (the encoder is not set up again for
// each), no encoded frame comes, and the camera's frames go on reaching the application.
struct RefusedSettings {
    const char* name;
    const char* why;
    Source source;
    Profile profile;
    int bitrate;
    float fps;
    const char* words;
};

std::ostream& operator<<(std::ostream& out, const RefusedSettings& r) {
    return out << r.why;
}

const RefusedSettings RefusedSettingsCases[] = {
    {"H265TooNarrow", "H.265 frames 12 pixels wide, narrower than the encoder's least", {CameraBoardSocket::CAM_A, 12, 64, ImgFrame::Type::NV12}, Profile::H265_MAIN, 0, Fps,
     "frames of 12 x 64 are not coded: cannot open video encoder libx265 for frames of 12 x 64"},
    {"H264BelowAKilobit", "H.264 at 999 bit/s, below the whole kilobit the encoder rates in", Colour, Profile::H264_MAIN, 999, Fps,
     "frames of 640 x 360 are not coded: the H.264 encoder codes at 1000 bit/s or more, not 999"},
    {"InfiniteRate", "an encoder frame rate of infinity", Colour, Profile::H264_HIGH, 0, INFINITY, "frames of 640 x 360 are not coded: video encoding needs a positive, finite frame rate"},
    {"RateBeyondTheStreamsTiming", "an encoder frame rate of 3e9, more frames a second than the stream's timing holds", Colour, Profile::H264_MAIN, 0, 3e9f,
     "frames of 640 x 360 are not coded: video encoding states at most 2147483647 frames a second"},
};

class EncoderSettingRefusals : public test::OnEmulatedDevice<::testing::TestWithParam<RefusedSettings>> {};

TEST_P(EncoderSettingRefusals, AreSaidOnceAndTheCameraGoesOn) {
    const RefusedSettings& refused = GetParam();
    // Frames the camera sends after the refusal, each one the encoder refused again before.
    constexpr int FramesAfter = 15;
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(refused.source.socket);
    auto output = camera->requestOutput({refused.source.width, refused.source.height}, refused.source.type, ImgResizeMode::CROP, Fps);
    auto encoder = pipeline.create<node::VideoEncoder>();
    encoder->setProfile(refused.profile);
    encoder->setBitrate(refused.bitrate);
    encoder->setFrameRate(refused.fps);
    encoder->build(*output);
    test::NodeWords words(*device, *encoder, "VideoEncoder");
    auto coded = encoder->out.createOutputQueue(8, false);
    auto raw = output->createOutputQueue(4, true);
    pipeline.start();
    ASSERT_TRUE(words.said(refused.words)) << "the encoder did not say \"" << refused.words << "\"; it said:\n" << words.all() << emulator->log();
    for(int n = 0; n < FramesAfter; ++n) {
        ASSERT_TRUE(test::nextMessage<ImgFrame>(*raw, Deadline)) << "camera frame " << n << " after the refusal";
    }
    // Two frames more give the device's records of the frames before them time to reach the host.
    for(int n = 0; n < 2; ++n) ASSERT_TRUE(test::nextMessage<ImgFrame>(*raw, Deadline));
    EXPECT_EQ(words.count(""), 1u) << "the encoder said, over " << FramesAfter << " more frames:\n" << words.all();
    EXPECT_EQ(coded->tryGet<EncodedFrame>(), nullptr) << "a frame was coded under refused settings";
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Settings, EncoderSettingRefusals, ::testing::ValuesIn(RefusedSettingsCases),
                         [](const ::testing::TestParamInfo<RefusedSettings>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel
