// The emulated video encoder checked by FFmpeg's command-line tools and OpenCV's JPEG decoder: the
// streams decode, frame types agree with ffprobe, every IDR decodes on its own (so its parameter
// sets travel with it) and the pictures are the scene's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "EmuSceneSupport.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/VideoEncoding.hpp"
#include "support/Oracle.hpp"

namespace {

using zel::EncodedFrame;
using zel::ImgFrame;
using namespace zel::emulator;
using Codec = EncoderSettings::Codec;

// Both sides are even, as the half-size chroma planes of NV12 need. One picture is 320 * 240 =
// 76800 bytes of luma, or 115200 bytes as NV12.
constexpr int Width = 320, Height = 240;

// Owns a path, not an open file: the file appears with write() and goes when the object leaves
// scope, also when an ASSERT returns early. The process id in the name keeps test processes that
// run side by side from overwriting each other's streams.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& name) : path(std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)) {}
    ~TempFile() {
        // The overload that takes an error code does not throw for a file that cannot be removed,
        // which matters inside a destructor.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    // Joins the payloads with nothing between them, in the order given. For a video stream that
    // has to be the coding order, since a B-frame can only be decoded after the later picture it
    // refers to. The file is closed on return, so the tools can read all of it.
    void write(const std::vector<std::shared_ptr<EncodedFrame>>& frames) const {
        std::ofstream file(path, std::ios::binary);
        for(const auto& f : frames) file.write(reinterpret_cast<const char*>(f->getData().data()), static_cast<std::streamsize>(f->getData().size()));
    }
};

// The encoder's input and the reference pictures both take their geometry from here, so that they
// can be compared pixel by pixel.
CameraOutput output(ImgFrame::Type type) {
    CameraOutput o;
    o.sensorWidth = 1280;
    o.sensorHeight = 800;
    o.width = Width;
    o.height = Height;
    o.type = type;
    return o;
}

// Returns the frames in the order the encoder hands them out, which with B-frames is not the
// display order. A call to encode() may yield no frame or several, so the result is collected
// rather than matched to the picture just given.
std::vector<std::shared_ptr<EncodedFrame>> encodeScene(const EncoderSettings& settings, int count, ImgFrame::Type type = ImgFrame::Type::NV12) {
    const auto calibration = emutest::roundCalibration();
    ImgFrame::CameraSettings cam;
    cam.fps = 30.0f;
    cam.exposureTimeUs = 5000;
    VideoEncoding encoder(settings);
    std::vector<std::shared_ptr<EncodedFrame>> coded;
    const auto start = std::chrono::steady_clock::now();
    for(int i = 0; i < count; ++i) {
        // Picture i is stamped 33 * i ms after the start, so picture 10 lies at 330 ms; the
        // timestamp check in the Annex B test relies on this step.
        const auto frame = makeFrame(calibration, output(type), i, start + std::chrono::milliseconds(33 * i), cam, type == ImgFrame::Type::GRAY8);
        for(auto& c : encoder.encode(*frame)) coded.push_back(c);
    }
    // Pictures the encoder still holds back come out only here. Without this step the last ones
    // could be missing and the frame counts in the tests would not match.
    for(auto& c : encoder.flush()) coded.push_back(c);
    return coded;
}

// The reference for one picture, rendered directly and never coded. Dividing by 30 must agree with
// the frame rate in encodeScene: picture 10 shows the scene at 0.333 s.
cv::Mat sceneLuma(int sequenceNum) {
    const cv::Mat bgr = renderOutput(emutest::roundCalibration(), output(ImgFrame::Type::NV12), sequenceNum / 30.0, false);
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// Frame types as ffprobe reports them, in display order.
std::string probeTypes(const TempFile& file, const char* format) {
    std::string types;
    // Keeping only the three letters drops the line ends and separators of the csv output, so one
    // letter per frame is left.
    for(const char c : zel::test::runCommand("ffprobe -v error -f " + std::string(format) + " -show_entries frame=pict_type -of csv=p=0 " + file.path.string()).output) {
        if(c == 'I' || c == 'P' || c == 'B') types += c;
    }
    return types;
}

// Takes the vector by value because sorting reorders it, while the caller still needs the coding
// order. Sorted by sequence number, letter n belongs to picture n, which is also how ffprobe's
// string is laid out.
std::string ourTypes(std::vector<std::shared_ptr<EncodedFrame>> frames) {
    std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a->getSequenceNum() < b->getSequenceNum(); });
    std::string types;
    // The enumerator's value picks the letter. A value of 3 gives a question mark, which
    // probeTypes never returns, so such a frame fails the comparison.
    for(const auto& f : frames) types += "IPB?"[static_cast<int>(f->getFrameType())];
    return types;
}

TEST(VideoEncoding, AnnexBStreamsDecodeWithTheirFrameTypesAndRepeatedParameterSets) {
    struct Case {
        Codec codec;
        int bFrames;
        const char* format;
        EncodedFrame::Profile profile;
    };
    for(const Case c : {Case{Codec::H264_BASELINE, 0, "h264", EncodedFrame::Profile::AVC}, Case{Codec::H264_MAIN, 2, "h264", EncodedFrame::Profile::AVC},
                        Case{Codec::H264_HIGH, 0, "h264", EncodedFrame::Profile::AVC}, Case{Codec::H265_MAIN, 0, "hevc", EncodedFrame::Profile::HEVC},
                        Case{Codec::H265_MAIN, 3, "hevc", EncodedFrame::Profile::HEVC}}) {
        SCOPED_TRACE(std::string(c.format) + " with " + std::to_string(c.bFrames) + " B-frames");
        EncoderSettings settings;
        settings.codec = c.codec;
        settings.width = Width;
        settings.height = Height;
        // With 25 pictures this puts the I-frames at 0, 10 and 20, which the checks on the types
        // below spell out.
        settings.keyframeFrequency = 10;
        settings.numBFrames = c.bFrames;
        const auto coded = encodeScene(settings, 25);
        // Has to be fatal: the checks below read the types at positions 10 and 20.
        ASSERT_EQ(coded.size(), 25u);
        TempFile stream(std::string("stream.") + c.format);
        stream.write(coded);

        const std::string types = ourTypes(coded);
        EXPECT_EQ(probeTypes(stream, c.format), types);
        EXPECT_EQ(types[0], 'I');
        EXPECT_EQ(types[10], 'I');
        EXPECT_EQ(types[20], 'I');
        // The exact count also rules out I-frames between the regular ones.
        EXPECT_EQ(std::count(types.begin(), types.end(), 'I'), 3);
        if(c.bFrames > 0) {
            EXPECT_NE(types.find('B'), std::string::npos);
        }

        for(const auto& f : coded) {
            EXPECT_EQ(f->getProfile(), c.profile);
            EXPECT_EQ(f->getWidth(), static_cast<std::uint32_t>(Width));
            EXPECT_EQ(f->frameSize, f->getData().size());
            EXPECT_EQ(f->getExposureTime(), std::chrono::microseconds(5000));
            // The encoded frame carries the time of the picture it codes, whatever the coding order.
            EXPECT_EQ(f->getTimestampDevice().time_since_epoch() - coded[0]->getTimestampDevice().time_since_epoch(),
                      std::chrono::milliseconds(33 * f->getSequenceNum()));
        }

        // An IDR access unit cut out of the middle of the stream decodes alone.
        const auto idr = std::find_if(coded.begin() + 1, coded.end(), [](const auto& f) { return f->getSequenceNum() == 10; });
        ASSERT_NE(idr, coded.end());
        TempFile single(std::string("idr.") + c.format);
        single.write({*idr});
        const std::string raw = zel::test::runCommand("ffmpeg -v error -f " + std::string(c.format) + " -i " + single.path.string() + " -f rawvideo -pix_fmt gray -").output;
        // One grey picture is 76800 bytes without any header. A failed decode gives fewer and a
        // second picture more, and the size must hold before the bytes are viewed as a matrix.
        ASSERT_EQ(raw.size(), static_cast<std::size_t>(Width * Height));
        // The matrix borrows the string's memory, so the string has to outlive it. The cast is
        // harmless as the matrix is only read.
        const cv::Mat decoded(Height, Width, CV_8UC1, const_cast<char*>(raw.data()));
        cv::Mat full;
        cv::Mat expected = sceneLuma(10);
        // ffmpeg's gray is full range; the scene's luma limited. Compare the structure, not the levels.
        cv::normalize(decoded, full, 0, 255, cv::NORM_MINMAX);
        cv::normalize(expected, expected, 0, 255, cv::NORM_MINMAX);
        // At 20 dB the root mean square error is 255 / 10 = 25.5 levels, wide enough for the
        // different level ranges but not for another picture.
        EXPECT_GT(cv::PSNR(full, expected), 20.0);
    }
}

TEST(VideoEncoding, MjpegFramesAreJpegPicturesOfTheScene) {
    EncoderSettings settings;
    settings.codec = Codec::MJPEG;
    settings.width = Width;
    settings.height = Height;
    settings.quality = 95;
    const auto coded = encodeScene(settings, 3);
    ASSERT_EQ(coded.size(), 3u);
    for(const auto& f : coded) {
        EXPECT_EQ(f->getProfile(), EncodedFrame::Profile::JPEG);
        EXPECT_EQ(f->getFrameType(), EncodedFrame::FrameType::I);
        EXPECT_EQ(f->getQuality(), 95u);
        const std::vector<std::uint8_t> bytes(f->getData().begin(), f->getData().end());
        const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty());
        // The reference is the NV12 frame the encoder was given, as OpenCV decodes it. The decoders
        // upsample chroma differently, which on the scene's fine colour mosaic matters, so the
        // pictures are compared by their brightness.
        auto source = makeFrame(emutest::roundCalibration(), output(ImgFrame::Type::NV12), f->getSequenceNum(), {}, ImgFrame::CameraSettings{}, false);
        cv::Mat expected, greyPicture, greyExpected;
        // NV12 stores 240 rows of luma and then 120 rows of interleaved chroma, hence 360 rows of
        // 320 bytes. The matrix only views the frame's data.
        cv::cvtColor(cv::Mat(Height * 3 / 2, Width, CV_8UC1, source->getData().data()), expected, cv::COLOR_YUV2BGR_NV12);
        cv::cvtColor(picture, greyPicture, cv::COLOR_BGR2GRAY);
        cv::cvtColor(expected, greyExpected, cv::COLOR_BGR2GRAY);
        // 33 dB allows a root mean square error of about 5.7 levels.
        EXPECT_GT(cv::PSNR(greyPicture, greyExpected), 33.0) << "frame " << f->getSequenceNum();
    }
    // A coarser quality makes smaller pictures.
    settings.quality = 20;
    // Both sides are picture 0 of the same scene, so only the quality differs.
    EXPECT_LT(encodeScene(settings, 1)[0]->getData().size(), coded[0]->getData().size());
}

// A quality beyond the coder's 1 to 100 is coded at the nearer end: the pictures are those of that
// quality byte for byte, and the frames state it instead of the number asked.
TEST(VideoEncoding, QualitiesBeyondTheScaleAreCodedAndStatedAtItsEnds) {
    struct Case {
        const char* why;
        Codec codec;
        // The second number serves twice: as the quality of the reference run and as the one the
        // frames must state.
        int asked, used;
    };
    const Case cases[] = {
        {"JPEG above the finest", Codec::MJPEG, 150, 100},
        {"JPEG at 0, below the coarsest", Codec::MJPEG, 0, 1},
        {"H.264 at a negative quality", Codec::H264_MAIN, -7, 1},
        {"H.265 far above the finest", Codec::H265_MAIN, 1000, 100},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EncoderSettings settings;
        settings.codec = c.codec;
        settings.width = Width;
        settings.height = Height;
        settings.quality = c.asked;
        // Each run takes its own start time, so timestamps differ between the two; only payloads
        // and stated qualities are compared.
        const auto asked = encodeScene(settings, 3);
        settings.quality = c.used;
        const auto used = encodeScene(settings, 3);
        ASSERT_EQ(asked.size(), used.size());
        for(std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i]->getQuality(), static_cast<std::uint32_t>(c.used)) << "frame " << i;
            const auto a = asked[i]->getData(), b = used[i]->getData();
            // Given both ends, std::equal also fails on payloads of different length.
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "frame " << i << " is not the picture of quality " << c.used;
        }
    }
}

// An odd width is refused when the encoder is made, the unsuitable frames when they are passed to
// encode().
TEST(VideoEncoding, RefusesWhatItCannotCode) {
    EncoderSettings settings;
    settings.width = 321;
    settings.height = 240;
    EXPECT_THROW(VideoEncoding{settings}, std::invalid_argument);
    settings.width = Width;
    VideoEncoding encoder(settings);
    ImgFrame wrongSize;
    wrongSize.setType(ImgFrame::Type::NV12).setSize(640, 480);
    EXPECT_THROW(encoder.encode(wrongSize), std::invalid_argument);
    ImgFrame rgb;
    rgb.setType(ImgFrame::Type::RGB888i).setSize(Width, Height);
    EXPECT_THROW(encoder.encode(rgb), std::invalid_argument);
    // Type and size are right here and only the payload is too short: 100 bytes where 115200 are
    // needed.
    ImgFrame shortPayload(std::size_t(100));
    shortPayload.setType(ImgFrame::Type::NV12).setSize(Width, Height);
    EXPECT_THROW(encoder.encode(shortPayload), std::invalid_argument);
    // Grey pictures code as luma with neutral chroma.
    settings.codec = Codec::H264_HIGH;
    EXPECT_EQ(encodeScene(settings, 2, ImgFrame::Type::GRAY8).size(), 2u);
}

}  // namespace
