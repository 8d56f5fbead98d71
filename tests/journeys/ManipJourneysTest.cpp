// ImageManip as a user chains it, on the emulated device and on the host, fed by the colour camera in
// several frame types, its operations changed by configuration messages while the frames flow. The
// oracle is OpenCV: each output against cv::warpPerspective (with the matrix this test works out
// from the operations' geometry, not the one the node reports), cv::cvtColor or cv::applyColorMap of
// the very camera frame it came from, found by its sequence number; and the output's transformation
// must carry each of its points back to where the matrix says it came from in that frame.
// The Warp node's meshes: the oracle is cv::remap of that frame through the meshed mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/EmulatedDeviceTest.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/LogMessage.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

namespace zel {
namespace {

using Type = ImgFrame::Type;
using Mode = ImageManipConfig::ResizeMode;

constexpr int SourceWidth = 320, SourceHeight = 240;
constexpr float Fps = 10.0f;

cv::Matx33d translation(double x, double y) {
    return {1, 0, x, 0, 1, y, 0, 0, 1};
}
cv::Matx33d scale(double x, double y) {
    return {x, 0, 0, 0, y, 0, 0, 0, 1};
}
cv::Matx33d rotation(double degrees) {
    const double a = degrees * CV_PI / 180.0;
    return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
}

// What a chain must give from a source of SourceWidth x SourceHeight.
struct Expected {
    cv::Matx33d matrix;  // source pixel coordinates (corner origin) to output coordinates
    int width, height;
};

enum class Pixels {
    Warp,      // cv::warpPerspective of the source, in the output's colour
    Colormap,  // cv::applyColorMap (turbo) of the warped grey source, as RGB
};

struct Chain {
    const char* name;
    const char* why;
    std::function<void(ImageManipConfig&)> build;
    Type output;  // NONE: the source's type
    Expected expected;
    Pixels pixels = Pixels::Warp;
};

const std::array<Point2f, 4> QuadSource{Point2f(30, 20), Point2f(290, 40), Point2f(300, 220), Point2f(10, 230)};
const std::array<Point2f, 4> QuadTarget{Point2f(0, 0), Point2f(200, 0), Point2f(200, 160), Point2f(0, 160)};

cv::Matx33d fourPoints() {
    std::vector<cv::Point2f> from, to;
    for(int i = 0; i < 4; ++i) {
        from.emplace_back(QuadSource[i].x, QuadSource[i].y);
        to.emplace_back(QuadTarget[i].x, QuadTarget[i].y);
    }
    return cv::Matx33d(cv::getPerspectiveTransform(from, to));
}

const cv::Matx33d Tilt{0.9, 0.1, 10, -0.05, 1.0, 5, 0.0004, 0.0002, 1};

// Each chain's output has a size and type of its own, so the first output of that size and type
// after the configuration went out is the chain's.
std::vector<Chain> chains() {
    const double cx = SourceWidth / 2.0, cy = SourceHeight / 2.0;
    return {
        {"Crop", "a window at (40, 30) keeps its pixels", [](auto& c) { c.addCrop(40, 30, 200, 150); }, Type::NONE, {translation(-40, -30), 200, 150}},
        {"RotateToBgr", "a quarter turn about the centre gives a standing picture of the swapped size, turned to BGR",
         [](auto& c) { c.addRotateDeg(90).setFrameType(Type::BGR888i); }, Type::BGR888i,
         {translation(cy, cx) * rotation(90) * translation(-cx, -cy), SourceHeight, SourceWidth}},
        {"FlipBothThenCrop", "both mirrors about the centre, then a window at the origin",
         [](auto& c) { c.addFlipHorizontal().addFlipVertical().addCrop(0, 0, 310, 230); }, Type::NONE,
         {translation(SourceWidth, SourceHeight) * scale(-1, -1), 310, 230}},
        {"Letterbox", "fitted inside 200 x 200 with bars above and below", [](auto& c) { c.setOutputSize(200, 200, Mode::LETTERBOX); }, Type::NONE,
         {translation(0, 25) * scale(0.625, 0.625), 200, 200}},
        {"Stretch", "stretched to 160 x 200", [](auto& c) { c.setOutputSize(160, 200, Mode::STRETCH); }, Type::NONE, {scale(0.5, 200.0 / 240.0), 160, 200}},
        {"CenterCrop", "covering 180 x 180, the sides cut", [](auto& c) { c.setOutputSize(180, 180, Mode::CENTER_CROP); }, Type::NONE,
         {translation((180.0 - 240.0) / 2.0, 0) * scale(0.75, 0.75), 180, 180}},
        {"FourPointsToRgbPlanar", "a quadrilateral straightened to 200 x 160, as planar RGB",
         [](auto& c) { c.addTransformFourPoints(QuadSource, QuadTarget, false).setFrameType(Type::RGB888p); }, Type::RGB888p, {fourPoints(), 200, 160}},
        {"PerspectiveThenCrop", "a homography, then a window of 250 x 190 at the origin",
         [](auto& c) {
             c.addTransformPerspective({0.9f, 0.1f, 10.0f, -0.05f, 1.0f, 5.0f, 0.0004f, 0.0002f, 1.0f}).addCrop(0, 0, 250, 190);
         },
         Type::NONE, {Tilt, 250, 190}},
        {"ShearThenCropToNv12", "an affine shear, then a window, as NV12",
         [](auto& c) { c.addTransformAffine({1.0f, 0.25f, 0.0f, 1.0f}).addCrop(0, 0, 300, 220).setFrameType(Type::NV12); }, Type::NV12,
         {cv::Matx33d(1, 0.25, 0, 0, 1, 0, 0, 0, 1), 300, 220}},
        {"RotatedCrop", "a 30 degree rectangle of 120 x 80 about the centre, turned upright",
         [](auto& c) { c.addCropRotatedRect(RotatedRect(Point2f(160, 120), Size2f(120, 80), 30.0f), false); }, Type::NONE,
         {translation(60, 40) * rotation(-30) * translation(-160, -120), 120, 80}},
        {"ScaleToGrey", "halved, then grey", [](auto& c) { c.addScale(0.5f, 0.5f).setFrameType(Type::GRAY8); }, Type::GRAY8, {scale(0.5, 0.5), 160, 120}},
        {"ConvertOnly", "no geometry, only the frame type: interleaved RGB", [](auto& c) { c.setFrameType(Type::RGB888i); }, Type::RGB888i,
         {cv::Matx33d::eye(), SourceWidth, SourceHeight}},
    };
}

// The colour map of a grey source: the map's colours over the grey picture.
const Chain GreyColormap{"Colormap", "a grey picture coloured by the turbo map, as RGB", [](auto& c) { c.addScale(0.75f, 0.75f).setColormap(Colormap::TURBO); },
                         Type::RGB888i, {scale(0.75, 0.75), 240, 180}, Pixels::Colormap};

struct Source {
    const char* name;
    Type type;
    bool onHost;
};

std::ostream& operator<<(std::ostream& out, const Source& s) {
    return out << s.name;
}

// The node samples at pixel centres: the matrix between pixel indices is T(-1/2) M T(1/2).
cv::Matx33d pixelCentred(const cv::Matx33d& m) {
    return translation(-0.5, -0.5) * m * translation(0.5, 0.5);
}

// The luma plane of a 4:2:0 frame, by its own stride.
cv::Mat luma(ImgFrame& frame) {
    const auto data = frame.getData();
    return cv::Mat(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), CV_8UC1, const_cast<std::uint8_t*>(data.data()), frame.getStride()).clone();
}

// The video-range luma of a BGR picture, as OpenCV's 4:2:0 conversion makes it.
cv::Mat lumaOf(const cv::Mat& bgr) {
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
    return yuv(cv::Rect(0, 0, bgr.cols, bgr.rows)).clone();
}

// The output of `chain` from `source` as OpenCV makes it, in the colours getCvFrame() shows.
cv::Mat oracle(const Chain& chain, const cv::Mat& source, Type outputType) {
    const cv::Matx33d m = pixelCentred(chain.expected.matrix);
    cv::Mat warped;
    cv::warpPerspective(source, warped, cv::Mat(m), cv::Size(chain.expected.width, chain.expected.height), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    if(chain.pixels == Pixels::Colormap) {
        cv::Mat coloured;
        cv::applyColorMap(warped, coloured, cv::COLORMAP_TURBO);
        return coloured;  // BGR, as getCvFrame() shows an RGB frame
    }
    if(outputType == Type::GRAY8 && warped.channels() == 3) cv::cvtColor(warped, warped, cv::COLOR_BGR2GRAY);
    if(outputType != Type::GRAY8 && outputType != Type::RAW8 && warped.channels() == 1) cv::cvtColor(warped, warped, cv::COLOR_GRAY2BGR);
    return warped;
}

// Mean absolute difference inside the picture, leaving out a margin where the border's
// interpolation and 4:2:0 chroma at the edge differ most.
double meanDifference(const cv::Mat& a, const cv::Mat& b, int margin) {
    const cv::Rect inner(margin, margin, a.cols - 2 * margin, a.rows - 2 * margin);
    cv::Mat diff;
    cv::absdiff(a(inner), b(inner), diff);
    const cv::Scalar m = cv::mean(diff);
    return (m[0] + m[1] + m[2]) / diff.channels();
}

std::shared_ptr<ImgFrame> next(MessageQueue& queue, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if(left.count() <= 0) return nullptr;
    bool timedOut = false;
    return queue.get<ImgFrame>(left, timedOut);
}

// The camera frames the application received beside the node's, by sequence number.
class CameraFrames {
   public:
    explicit CameraFrames(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<ImgFrame> at(std::int64_t seq, std::chrono::steady_clock::time_point deadline) {
        while(frames_.find(seq) == frames_.end()) {
            auto frame = next(*queue_, deadline);
            if(!frame) return nullptr;
            frames_[frame->getSequenceNum()] = frame;
            // Only the last few are ever asked for.
            while(frames_.size() > 64) frames_.erase(frames_.begin());
        }
        return frames_.at(seq);
    }

   private:
    std::shared_ptr<MessageQueue> queue_;
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> frames_;
};

class ManipJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Source>> {};

TEST_P(ManipJourneys, EachChainSentMidStreamMatchesOpenCvOnItsOwnCameraFrame) {
    const Source& source = GetParam();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({SourceWidth, SourceHeight}, source.type, ImgResizeMode::CROP, Fps);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(source.onHost);
    manip->setMaxOutputFrameSize(SourceWidth * SourceHeight * 3);
    // The node starts with a flip, which none of the chains below gives.
    manip->initialConfig->addFlipHorizontal();
    output->link(manip->inputImage);
    auto cameraFrames = output->createOutputQueue(16, false);
    auto results = manip->out.createOutputQueue(8, false);
    auto configs = manip->inputConfig.createInputQueue();
    pipeline.start();
    CameraFrames frames(cameraFrames);

    // Grey becomes colour only through the colour map (a grey-to-colour conversion is refused, see
    // the misuse journeys).
    std::vector<Chain> all;
    for(const auto& chain : chains()) {
        const bool colour = chain.output != Type::NONE && chain.output != Type::GRAY8 && chain.output != Type::RAW8 && chain.output != Type::NV12;
        if(source.type != Type::GRAY8 || !colour) all.push_back(chain);
    }
    if(source.type == Type::GRAY8) all.push_back(GreyColormap);
    std::set<std::tuple<int, int, Type>> seen;
    for(const auto& chain : all) {
        const Type type = chain.output == Type::NONE ? source.type : chain.output;
        ASSERT_TRUE(seen.emplace(chain.expected.width, chain.expected.height, type).second) << chain.name << " is not told apart from an earlier chain";
    }

    for(const auto& chain : all) {
        SCOPED_TRACE(std::string(chain.name) + ": " + chain.why);
        const Type type = chain.output == Type::NONE ? source.type : chain.output;
        auto config = std::make_shared<ImageManipConfig>();
        chain.build(*config);
        configs->send(config);

        // Frames made under the configuration before may still come; the chain's output follows.
        const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
        std::shared_ptr<ImgFrame> result;
        std::string lastSeen = "nothing";
        while(auto candidate = next(*results, deadline)) {
            if(static_cast<int>(candidate->getWidth()) == chain.expected.width && static_cast<int>(candidate->getHeight()) == chain.expected.height
               && candidate->getType() == type) {
                result = candidate;
                break;
            }
            lastSeen = std::to_string(candidate->getWidth()) + " x " + std::to_string(candidate->getHeight()) + " " + ImgFrame::typeToString(candidate->getType());
        }
        ASSERT_TRUE(result) << "no " << chain.expected.width << " x " << chain.expected.height << " " << ImgFrame::typeToString(type) << " output; the last was "
                            << lastSeen;
        const auto frame = frames.at(result->getSequenceNum(), deadline);
        ASSERT_TRUE(frame) << "the camera frame " << result->getSequenceNum() << " never reached the application";
        EXPECT_EQ(result->getTimestampDevice(), frame->getTimestampDevice());
        EXPECT_EQ(result->getInstanceNum(), frame->getInstanceNum());

        const cv::Mat expected = oracle(chain, frame->getCvFrame(), type);
        const cv::Mat actual = result->getCvFrame();
        ASSERT_EQ(actual.channels(), expected.channels());
        if(source.type != Type::NV12 && type != Type::NV12) {
            // Sampled where OpenCV samples: the same picture but for rounding (and grey from
            // colour, which is the converter's own weighting).
            EXPECT_LE(meanDifference(actual, expected, 3), type == Type::GRAY8 && source.type != Type::GRAY8 ? 3.0 : 1.0);
        } else {
            // 4:2:0 keeps luma whole: the output's luma is the warp of the source's, the
            // background's black being 16 in video range (grey goes into luma as it is, its
            // background with it).
            const bool grey = source.type == Type::GRAY8;
            const cv::Mat sourceLuma = source.type == Type::NV12 ? luma(*frame) : grey ? frame->getCvFrame() : lumaOf(frame->getCvFrame());
            cv::Mat expectedLuma;
            cv::warpPerspective(sourceLuma, expectedLuma, cv::Mat(pixelCentred(chain.expected.matrix)), actual.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                cv::Scalar::all(grey ? 0 : 16));
            if(type == Type::NV12) {
                EXPECT_LE(meanDifference(luma(*result), expectedLuma, 3), 1.0) << "luma";
            } else if(type != Type::GRAY8) {
                EXPECT_LE(meanDifference(lumaOf(actual), expectedLuma, 3), 1.5) << "luma";
            }
            // The chroma has half the resolution, resampled on its own grid: the scene's fine
            // colour pattern then differs pixel by pixel, and agrees once both are smoothed.
            cv::Mat a, e;
            cv::blur(actual, a, cv::Size(5, 5));
            cv::blur(expected, e, cv::Size(5, 5));
            EXPECT_LE(meanDifference(a, e, 4), 6.0) << "colour";
        }

        // Each point of the output maps back through its transformation to where the matrix took it
        // from in the camera frame.
        const cv::Matx33d back = chain.expected.matrix.inv();
        for(const auto& p : {cv::Point2d(0.25, 0.25), cv::Point2d(0.5, 0.5), cv::Point2d(0.8, 0.3), cv::Point2d(0.1, 0.9)}) {
            const Point2f at(static_cast<float>(p.x * chain.expected.width), static_cast<float>(p.y * chain.expected.height));
            const cv::Vec3d h = back * cv::Vec3d(at.x, at.y, 1.0);
            const Point2f mapped = result->transformation.remapPointTo(frame->transformation, at);
            EXPECT_NEAR(mapped.x, h[0] / h[2], 0.5) << "output point " << at.x << ", " << at.y;
            EXPECT_NEAR(mapped.y, h[1] / h[2], 0.5) << "output point " << at.x << ", " << at.y;
        }
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Sources,
                         ManipJourneys,
                         ::testing::Values(Source{"Nv12OnDevice", Type::NV12, false},
                                           Source{"Nv12OnHost", Type::NV12, true},
                                           Source{"BgrOnDevice", Type::BGR888i, false},
                                           Source{"RgbPlanarOnHost", Type::RGB888p, true},
                                           Source{"GreyOnDevice", Type::GRAY8, false},
                                           Source{"GreyOnHost", Type::GRAY8, true}),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });


// What a user gets wrong, each sent mid-stream. The engine's refusal leaves the host node's loop and
// stops the pipeline; on the device it is a warning under the node's name, that frame is skipped
// and the node takes the next configuration. What is no error gives its picture.
struct Misuse {
    const char* name;
    const char* why;
    Type source;
    std::function<void(ImageManipConfig&)> build;
    const char* error;  // null: no error, the output below
    int width = 0, height = 0;
    std::function<void(const ImgFrame& result, const ImgFrame& frame)> check = nullptr;
};

std::vector<Misuse> misuses() {
    return {
        {"GreyToColour", "grey asked as BGR has no colour to give", Type::GRAY8, [](auto& c) { c.addRotateDeg(90).setFrameType(Type::BGR888i); },
         "Convert color from 30 to 10 not supported or failed."},
        {"UnmakeableType", "a frame type the node cannot make", Type::NV12, [](auto& c) { c.setFrameType(Type::YUV422i); }, "Frame type not supported"},
        {"ZeroScale", "a scale of zero leaves no picture", Type::NV12, [](auto& c) { c.addScale(0.0f, 0.0f); }, "Matrix is singular and cannot be inverted."},
        {"EmptyRotatedCrop", "a rotated crop of no width", Type::NV12, [](auto& c) { c.addCropRotatedRect(RotatedRect(Point2f(160, 120), Size2f(0, 50), 10.0f), false); },
         "CropRotated width and height must be positive"},
        {"FractionsNotNormalized", "a crop in fractions not marked as such", Type::NV12, [](auto& c) { c.addCrop(Rect(0, 0, 0.5f, 0.5f), false); },
         "Crop not marked as normalized, but values seem to be normalized (height or width is less than 1)"},
        {"CropOutsideTheFrame", "a window wholly beyond the picture", Type::NV12, [](auto& c) { c.addCrop(400, 300, 100, 100).setFrameType(Type::BGR888i); },
         "Initial crop is outside the source image"},
        {"LongOperationList", "ten thousand operations compose into one crop", Type::BGR888i,
         [](auto& c) {
             for(int i = 0; i < 10000; ++i) c.addRotateDeg(i % 2 == 0 ? 30.0f : -30.0f);
             c.addCrop(0, 0, 100, 80);
         },
         nullptr, 100, 80,
         [](const ImgFrame& result, const ImgFrame& frame) {
             // The turns cancel in pairs; the crop is then of the centred picture.
             cv::Mat picture = const_cast<ImgFrame&>(result).getCvFrame();
             cv::Mat source = const_cast<ImgFrame&>(frame).getCvFrame();
             EXPECT_LE(meanDifference(picture, source(cv::Rect(0, 0, 100, 80)), 3), 2.0);
         }},
    };
}

struct MisuseCase {
    Misuse misuse;
    bool onHost;
};

std::ostream& operator<<(std::ostream& out, const MisuseCase& c) {
    return out << c.misuse.why << (c.onHost ? " (host)" : " (device)");
}

std::vector<MisuseCase> misuseCases() {
    std::vector<MisuseCase> cases;
    for(const auto& m : misuses()) {
        cases.push_back({m, false});
        cases.push_back({m, true});
    }
    return cases;
}

class ManipMisuse : public test::OnEmulatedDevice<::testing::TestWithParam<MisuseCase>> {};

TEST_P(ManipMisuse, FailsInItsOwnWordsWhereTheNodeRuns) {
    const Misuse& misuse = GetParam().misuse;
    const bool onHost = GetParam().onHost;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> records;
    device->addLogCallback([&](LogMessage m) {
        if(m.source != "ImageManip") return;
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back(m.text);
        changed.notify_all();
    });
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({SourceWidth, SourceHeight}, misuse.source, ImgResizeMode::CROP, Fps);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(onHost);
    manip->setMaxOutputFrameSize(SourceWidth * SourceHeight * 3);
    output->link(manip->inputImage);
    auto cameraFrames = output->createOutputQueue(16, false);
    auto results = manip->out.createOutputQueue(8, false);
    auto configs = manip->inputConfig.createInputQueue();
    pipeline.start();
    CameraFrames frames(cameraFrames);
    auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
    // The node runs before the misuse: the initial (empty) configuration passes the frames on.
    ASSERT_TRUE(next(*results, deadline)) << "no frame before the misuse";

    auto config = std::make_shared<ImageManipConfig>();
    misuse.build(*config);
    configs->send(config);

    // The first output of the expected size.
    const auto outputOf = [&results, &deadline](int width, int height) -> std::shared_ptr<ImgFrame> {
        while(auto candidate = next(*results, deadline)) {
            if(static_cast<int>(candidate->getWidth()) == width && static_cast<int>(candidate->getHeight()) == height) return candidate;
        }
        return nullptr;
    };

    if(misuse.error == nullptr) {
        const auto result = outputOf(misuse.width, misuse.height);
        ASSERT_TRUE(result) << "no " << misuse.width << " x " << misuse.height << " output";
        const auto frame = frames.at(result->getSequenceNum(), deadline);
        ASSERT_TRUE(frame);
        misuse.check(*result, *frame);
        EXPECT_TRUE(pipeline.isRunning());
    } else if(onHost) {
        // The host node's error ends its loop, and the node stops the pipeline.
        EXPECT_TRUE(test::waitUntil([&] { return !pipeline.isRunning(); }, 2 * test::patience())) << "the pipeline runs on after: " << misuse.error;
    } else {
        {
            std::unique_lock<std::mutex> lock(mutex);
            const bool said = changed.wait_until(lock, deadline, [&] {
                for(const auto& r : records)
                    if(r.find(misuse.error) != std::string::npos) return true;
                return false;
            });
            std::string all;
            for(const auto& r : records) all += r + "\n";
            EXPECT_TRUE(said) << "the device's ImageManip did not say \"" << misuse.error << "\"; it said:\n" << all;
        }
        // The device's node goes on with the next configuration.
        deadline = std::chrono::steady_clock::now() + 2 * test::patience();
        auto crop = std::make_shared<ImageManipConfig>();
        crop->addCrop(10, 20, 100, 80);
        configs->send(crop);
        const auto result = outputOf(100, 80);
        ASSERT_TRUE(result) << "no frame after the misuse";
        EXPECT_TRUE(pipeline.isRunning());
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Misuses, ManipMisuse, ::testing::ValuesIn(misuseCases()), [](const ::testing::TestParamInfo<MisuseCase>& info) {
    return std::string(info.param.misuse.name) + (info.param.onHost ? "OnHost" : "OnDevice");
});

// The Warp node as a user meshes it, on the emulated device, fed by the colour camera. A mesh is a
// grid of source positions whose first and last points sit on the output's first and last pixels,
// the positions in between interpolated bilinearly. Each mesh below is the mapping sampled at its
// grid points; an affine mapping (or one meshed at every output pixel) is then the whole mapping,
// so the oracle is cv::remap of the very camera frame through the mapping taken at every output pixel.
struct MeshCase {
    const char* name;
    const char* why;
    int meshWidth, meshHeight;
    int outputWidth, outputHeight;
    Interpolation interpolation;
    int cvInterpolation;
    std::function<cv::Point2d(double x, double y)> source;  // output pixel to source position
};

std::vector<MeshCase> meshCases() {
    const double cx = SourceWidth / 2.0, cy = SourceHeight / 2.0;
    return {
        {"IdentityCorners", "four corner points of the frame give the frame back", 2, 2, SourceWidth, SourceHeight, Interpolation::BILINEAR, cv::INTER_LINEAR,
         [](double x, double y) { return cv::Point2d(x, y); }},
        {"ZoomedTurn", "a coarse mesh of a turn by 20 degrees and a zoom to 200 x 150 about the centre, bicubic", 9, 7, 200, 150, Interpolation::BICUBIC, cv::INTER_CUBIC,
         [cx, cy](double x, double y) {
             const double a = 20.0 * CV_PI / 180.0, k = 0.8, u = x - 99.5, v = y - 74.5;
             return cv::Point2d(cx + k * (std::cos(a) * u - std::sin(a) * v), cy + k * (std::sin(a) * u + std::cos(a) * v));
         }},
        {"ShiftedOut", "a mesh reaching past the right and top edges shows black there, nearest samples", 5, 4, 240, 180, Interpolation::NEAREST_NEIGHBOR, cv::INTER_NEAREST,
         [](double x, double y) { return cv::Point2d(x + 130.0, y - 50.0); }},
        {"DensePerspective", "a homography meshed at every output pixel, the node's own pick of sampling", 160, 120, 160, 120, Interpolation::AUTO, cv::INTER_LINEAR,
         [](double x, double y) {
             const double w = 1.0 + 0.0008 * x + 0.0004 * y;
             return cv::Point2d((1.6 * x + 0.2 * y + 20.0) / w, (-0.1 * x + 1.5 * y + 10.0) / w);
         }},
    };
}

class WarpJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Type>> {};

TEST_P(WarpJourneys, EachMeshRemapsItsCameraFrameAsOpenCvDoes) {
    const Type type = GetParam();
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto* output = camera->requestOutput({SourceWidth, SourceHeight}, type, ImgResizeMode::CROP, Fps);
    auto cameraFrames = output->createOutputQueue(16, false);
    const auto cases = meshCases();
    std::vector<std::shared_ptr<MessageQueue>> results;
    for(const auto& c : cases) {
        std::vector<Point2f> mesh;
        for(int r = 0; r < c.meshHeight; ++r) {
            for(int col = 0; col < c.meshWidth; ++col) {
                const double x = col * (c.outputWidth - 1.0) / (c.meshWidth - 1), y = r * (c.outputHeight - 1.0) / (c.meshHeight - 1);
                const cv::Point2d at = c.source(x, y);
                mesh.emplace_back(static_cast<float>(at.x), static_cast<float>(at.y));
            }
        }
        auto warp = pipeline.create<node::Warp>();
        warp->setWarpMesh(mesh, c.meshWidth, c.meshHeight);
        warp->setOutputSize(c.outputWidth, c.outputHeight);
        warp->setInterpolation(c.interpolation);
        output->link(warp->inputImage);
        results.push_back(warp->out.createOutputQueue(4, false));
    }
    pipeline.start();
    CameraFrames frames(cameraFrames);

    for(std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + ": " + c.why);
        const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
        const auto result = next(*results[i], deadline);
        ASSERT_TRUE(result) << "the Warp sent nothing";
        ASSERT_EQ(result->getWidth(), static_cast<unsigned>(c.outputWidth));
        ASSERT_EQ(result->getHeight(), static_cast<unsigned>(c.outputHeight));
        const auto frame = frames.at(result->getSequenceNum(), deadline);
        ASSERT_TRUE(frame) << "the camera frame " << result->getSequenceNum() << " never reached the application";
        EXPECT_EQ(result->getTimestampDevice(), frame->getTimestampDevice());

        cv::Mat mapX(c.outputHeight, c.outputWidth, CV_32F), mapY(c.outputHeight, c.outputWidth, CV_32F);
        for(int y = 0; y < c.outputHeight; ++y) {
            for(int x = 0; x < c.outputWidth; ++x) {
                const cv::Point2d at = c.source(x, y);
                mapX.at<float>(y, x) = static_cast<float>(at.x);
                mapY.at<float>(y, x) = static_cast<float>(at.y);
            }
        }
        cv::Mat expected;
        cv::remap(frame->getCvFrame(), expected, mapX, mapY, c.cvInterpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        const cv::Mat actual = result->getCvFrame();
        ASSERT_EQ(actual.channels(), expected.channels());
        EXPECT_LE(meanDifference(actual, expected, 2), 1.0);
    }
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Types, WarpJourneys, ::testing::Values(Type::BGR888i, Type::GRAY8), [](const ::testing::TestParamInfo<Type>& info) {
    return info.param == Type::GRAY8 ? std::string("Grey") : std::string("Bgr");
});

}  // namespace
}  // namespace zel
