// Configuration sent while frames flow, as an application sends it through the public headers to
// the emulated device: camera controls (focus, white balance, manual exposure and back to the
// automatic one) and image-manipulation settings for the node on the device and on the host. Each
// change must show in the frames that follow it, in their own settings, size and type; the
// frames before the first change are the oracle for the automatic exposure. Then the edge values a
// user can set in the other configuration messages, sent to the node on the device and on the host:
// each must reach the node, which applies it or refuses it in its own words and keeps the one before;
// no value may hang a node, stop the emulator or end this process.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parsers/ParserFixtures.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/node/AprilTag.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToF.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
// A change takes effect within a few frames of its arrival; this many frames without it is a fault.
constexpr int FramesToShowAChange = 30;

std::shared_ptr<ImgFrame> nextFrame(MessageQueue& queue) {
    auto frame = test::nextMessage<ImgFrame>(queue, Deadline);
    if(!frame) throw std::runtime_error("no frame before the deadline");
    return frame;
}

// Whether one of the next frames satisfies `shows`, and then every frame after it up to `after`.
bool changeShowsAndHolds(MessageQueue& queue, const std::function<bool(const ImgFrame&)>& shows, int after = 3) {
    for(int i = 0; i < FramesToShowAChange; ++i) {
        if(!shows(*nextFrame(queue))) continue;
        for(int j = 0; j < after; ++j) {
            if(!shows(*nextFrame(queue))) return false;
        }
        return true;
    }
    return false;
}

class ConfigJourneys : public test::OnEmulatedDevice<> {};

TEST_F(ConfigJourneys, CameraControlsShowInTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto frames = camera->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 20.0f)->createOutputQueue(2, false);
    auto controls = camera->inputControl.createInputQueue();
    pipeline.start();
    const auto automatic = nextFrame(*frames)->cam;

    const struct {
        const char* why;
        std::function<void(CameraControl&)> set;
        std::function<bool(const ImgFrame::CameraSettings&)> shows;
    } rows[] = {
        {"manual focus moves the lens", [](CameraControl& c) { c.setManualFocus(200); }, [](const auto& s) { return s.lensPosition == 200; }},
        {"manual white balance", [](CameraControl& c) { c.setManualWhiteBalance(3500); }, [](const auto& s) { return s.wbColorTemp == 3500; }},
        {"manual exposure and sensitivity", [](CameraControl& c) { c.setManualExposure(4321, 640); },
         [](const auto& s) { return s.exposureTimeUs == 4321 && s.sensitivityIso == 640; }},
        {"automatic exposure again: the settings of the frames before any change",
         [](CameraControl& c) { c.setAutoExposureEnable(); },
         [&](const auto& s) { return s.exposureTimeUs == automatic.exposureTimeUs && s.sensitivityIso == automatic.sensitivityIso; }},
        {"focus and white balance in one message", [](CameraControl& c) { c.setManualFocus(17).setManualWhiteBalance(6500); },
         [](const auto& s) { return s.lensPosition == 17 && s.wbColorTemp == 6500; }},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto control = std::make_shared<CameraControl>();
        row.set(*control);
        controls->send(control);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) { return row.shows(f.cam); })) << emulator->log();
    }
    // A control changes only what it commands: the exposure row left focus and white balance be.
    const auto last = nextFrame(*frames)->cam;
    EXPECT_EQ(last.exposureTimeUs, automatic.exposureTimeUs);
    EXPECT_EQ(last.fps, 20.0f);
    pipeline.stop();
}

struct Placement {
    const char* name;
    const char* why;
    bool onHost;
};

void PrintTo(const Placement& placement, std::ostream* os) {
    *os << placement.why;
}

class ManipConfigJourneys : public test::OnEmulatedDevice<::testing::TestWithParam<Placement>> {};

TEST_P(ManipConfigJourneys, EachConfigurationShapesTheFramesThatFollow) {
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    manip->setRunOnHost(GetParam().onHost);
    manip->initialConfig->setOutputSize(160, 120, ImageManipConfig::ResizeMode::STRETCH);
    camera->requestOutput({320, 240}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f)->link(manip->inputImage);
    auto configs = manip->inputConfig.createInputQueue();
    auto frames = manip->out.createOutputQueue(2, false);
    pipeline.start();
    const auto first = nextFrame(*frames);
    EXPECT_EQ(first->getWidth(), 160u);
    EXPECT_EQ(first->getHeight(), 120u);

    const struct {
        const char* why;
        std::uint32_t width, height;
        std::optional<ImgFrame::Type> type;
    } rows[] = {
        {"a larger output", 256, 192, std::nullopt},
        {"a smaller output of another type", 96, 64, ImgFrame::Type::BGR888i},
        {"grey at the first size", 160, 120, ImgFrame::Type::GRAY8},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto config = std::make_shared<ImageManipConfig>();
        config->setOutputSize(row.width, row.height, ImageManipConfig::ResizeMode::STRETCH);
        if(row.type) config->setFrameType(*row.type);
        configs->send(config);
        EXPECT_TRUE(changeShowsAndHolds(*frames, [&](const ImgFrame& f) {
            return f.getWidth() == row.width && f.getHeight() == row.height && (!row.type || f.getType() == *row.type);
        })) << emulator->log();
    }
    pipeline.stop();
}

const Placement Placements[] = {
    {"OnDevice", "the node runs on the device", false},
    {"OnHost", "the node runs on the host", true},
};

INSTANTIATE_TEST_SUITE_P(Placements, ManipConfigJourneys, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

// ---- Edge values, sent to the node where it runs ----

using test::NodeWords;

// A table's case with an emulator of its own, of the platform the case needs.
template <typename Param>
class OnEmulatedPlatform : public ::testing::TestWithParam<Param> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = description();
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    /// The platform the emulator stands in for.
    virtual const char* platform() const = 0;
    /// The emulated device: the platform's own cameras unless a case needs others.
    virtual nlohmann::json description() const {
        return {{"platform", platform()}};
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

// Three class planes over an 8 x 6 grid: class (row + column) mod 3 scores 0.9, the others 0.1 x c.
std::shared_ptr<NNData> classScores(std::int64_t sequence) {
    test::MessageBuilder builder;
    builder.add({"scores", test::Order::CHW, test::Type::FP32, {3, 6, 8}}, [](int c, int r, int x) { return c == (r + x) % 3 ? 0.9f : 0.1f * static_cast<float>(c); });
    auto message = builder.make(std::make_pair(8U, 6U));
    message->setSequenceNum(sequence);
    return message;
}

class SegmentationConfigEdges : public OnEmulatedPlatform<Placement> {
   protected:
    // The segmentation parser needs a device that keeps it: a QEL2 device moves its work to the host.
    const char* platform() const override {
        return "QEL4";
    }
};

// The configuration input waits, so every network message takes the next configuration: one that is
// lost on the way would hold the parser forever. Rows run in order; a refused one keeps the row before.
TEST_P(SegmentationConfigEdges, EveryConfigurationIsTakenAndAnUnusableOneRefused) {
    Pipeline pipeline(device);
    auto parser = pipeline.create<node::SegmentationParser>();
    parser->setRunOnHost(GetParam().onHost);
    parser->inputConfig.setWaitForMessage(true);
    NodeWords words(*device, *parser, "SegmentationParser");
    auto in = parser->input.createInputQueue();
    auto configs = parser->inputConfig.createInputQueue();
    auto masks = parser->out.createOutputQueue(8, false);
    pipeline.start();
    ASSERT_EQ(parser->runOnHost(), GetParam().onHost);

    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* why;
        float threshold;
        std::uint32_t step;
        std::uint32_t width;  // of the mask that follows
        bool argmax;          // every pixel holds its best class, as with no threshold
        const char* refusal;  // what the node says, or null
    } rows[] = {
        {"a step of 2 halves the mask", -1.0f, 2, 4, true, nullptr},
        {"a step of 0 has nothing to sample: refused, the step of 2 stays", -1.0f, 0, 4, true, "step size must be at least 1, got 0"},
        {"a step wider than the output samples nothing: an empty mask", -1.0f, 9, 0, false, nullptr},
        {"a negative threshold of any size is no threshold", -1e30f, 1, 8, true, nullptr},
        {"a threshold above every score leaves every pixel without class", 5.0f, 1, 8, false, nullptr},
        {"a threshold that is no number still gives a mask of the stepped size", NaN, 3, 2, false, nullptr},
    };
    for(std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.why);
        auto config = std::make_shared<SegmentationParserConfig>();
        config->setConfidenceThreshold(row.threshold);
        config->setStepSize(row.step);
        configs->send(config);
        in->send(classScores(static_cast<std::int64_t>(i)));
        const auto mask = test::nextMessage<SegmentationMask>(*masks, Deadline);
        ASSERT_TRUE(mask) << "no mask: the configuration did not reach the parser\n" << words.all() << emulator->log();
        EXPECT_EQ(mask->getSequenceNum(), static_cast<std::int64_t>(i));
        ASSERT_EQ(mask->getWidth(), row.width);
        const auto bytes = mask->getData();
        const std::uint32_t step = row.width == 0 ? 1 : 8 / row.width;
        if(row.argmax) {
            for(std::size_t p = 0; p < bytes.size(); ++p) {
                const auto r = static_cast<std::uint32_t>(p / row.width) * step;
                const auto x = static_cast<std::uint32_t>(p % row.width) * step;
                ASSERT_EQ(bytes[p], (r + x) % 3) << "pixel " << p;
            }
        } else if(!std::isnan(row.threshold)) {
            for(const auto b : bytes) ASSERT_EQ(b, 255);
        }
        if(row.refusal) {
            EXPECT_TRUE(words.said(row.refusal)) << words.all();
        }
    }
    EXPECT_TRUE(pipeline.isRunning());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Placements, SegmentationConfigEdges, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

// One node on a QEL4 device, fed from this process one message at a time: where its configurations
// go, how its next input is sent and where its results come out.
struct Rig {
    ThreadedNode* node = nullptr;
    std::function<bool()> runsOnHost;
    std::shared_ptr<InputQueue> configs;
    std::function<void(std::int64_t sequence)> feed;
    std::shared_ptr<MessageQueue> out;
};

// A value a user can set, and what the node must make of it.
struct Edge {
    const char* why;
    std::function<std::shared_ptr<Buffer>()> config;
    // The words the node refuses it in, wherever it runs, keeping the configuration it had; null when
    // the node applies the value (clamped where the engine has a range).
    const char* refusal = nullptr;
    // The node's own host loop ends on it, as its contract says; on the device the node refuses it and
    // goes on, unless `endsDeviceNode`. Such a row comes last.
    bool endsHostNode = false;
    // Where the node does not end, it takes the value and then skips every input, saying why (what
    // is wrong shows only with a frame), until the next configuration: the usual one is sent then.
    bool skipsInputs = false;
    // The node on the device ends on it as well, in the same words (the rest of its pipeline runs on).
    bool endsDeviceNode = false;
};

struct EdgeNode {
    const char* name;  // the node's name, which its device records carry
    bool hostToo;      // it can run on the host as well
    std::function<std::shared_ptr<Buffer>()> usual;  // a configuration of the message's defaults
    std::function<Rig(Pipeline&, bool onHost)> build;
    std::vector<Edge> edges;
    // The cameras of the device the node needs, when not the platform's own.
    std::function<nlohmann::json()> cameras = nullptr;
};

struct EdgeCase {
    const EdgeNode* node;
    bool onHost;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.node->name << (c.onHost ? " on the host" : " on the device");
}

// A grey test card: squares and a ramp, with corners and edges for every detector.
std::shared_ptr<ImgFrame> card(std::int64_t sequence) {
    cv::Mat grey(240, 320, CV_8UC1);
    for(int r = 0; r < grey.rows; ++r)
        for(int c = 0; c < grey.cols; ++c) grey.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(c * 255 / grey.cols);
    for(int i = 0; i < 6; ++i) cv::rectangle(grey, cv::Rect(20 + i * 48, 40 + (i % 2) * 80, 30, 30), cv::Scalar(i % 2 == 0 ? 0 : 255), cv::FILLED);
    auto frame = std::make_shared<ImgFrame>();
    frame->setCvFrame(grey, ImgFrame::Type::GRAY8);
    frame->setSequenceNum(sequence);
    return frame;
}

// A depth frame of a plane 1.5 m away with a pinhole of focal length 400 px.
std::shared_ptr<ImgFrame> plane(std::int64_t sequence) {
    constexpr std::uint32_t Width = 160, Height = 120;
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::RAW16).setSize(Width, Height).setStride(Width * 2);
    std::vector<std::uint8_t> bytes(Width * Height * 2);
    for(std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint16_t mm = 1500;
        std::memcpy(&bytes[i], &mm, 2);
    }
    frame->setData(std::move(bytes));
    frame->setSequenceNum(sequence);
    ImgTransformation t;
    t.setSourceSize(Width, Height).setSize(Width, Height);
    t.setIntrinsicMatrix({{{400.0f, 0.0f, Width / 2.0f}, {0.0f, 400.0f, Height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    // Seen from the colour camera itself, as a point cloud needs to place it.
    const Extrinsics::Matrix4x4 identity = {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}};
    t.setExtrinsics(Extrinsics(identity, CameraBoardSocket::CAM_A, LengthUnit::MILLIMETER));
    frame->transformation = t;
    return frame;
}

// Two objects on a 4 x 4 grid of a TLBR detection head at stride 8 (a 32 x 32 input).
std::shared_ptr<NNData> detectionHead(std::int64_t sequence) {
    test::MessageBuilder builder;
    builder.add({"output_yolo", test::Order::CHW, test::Type::FP16, {7, 4, 4}}, [](int c, int r, int x) {
        if(r == 1 && x == 2) return std::array<float, 7>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.75f}[static_cast<std::size_t>(c)];
        if(r == 3 && x == 0) return std::array<float, 7>{0.5f, 0.5f, 0.25f, 0.25f, 1.0f, 0.875f, 0.0f}[static_cast<std::size_t>(c)];
        return c == 4 ? 0.0f : 0.1f;
    });
    auto message = builder.make(std::make_pair(32U, 32U));
    message->setSequenceNum(sequence);
    return message;
}

template <typename Config>
std::function<std::shared_ptr<Buffer>()> made(std::function<void(Config&)> set) {
    return [set] {
        auto config = std::make_shared<Config>();
        set(*config);
        return config;
    };
}

const float NaN = std::numeric_limits<float>::quiet_NaN();

const EdgeNode AprilTagEdges{
    "AprilTag",
    true,
    [] { return std::make_shared<AprilTagConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::AprilTag>();
        node->setRunOnHost(onHost);
        auto image = node->inputImage.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [image](std::int64_t s) { image->send(card(s)); }, node->out.createOutputQueue(4, false)};
    },
    {
        {"a decimation of 0 is no decimation", made<AprilTagConfig>([](auto& c) { c.quadDecimate = 0; })},
        {"a negative decimation", made<AprilTagConfig>([](auto& c) { c.quadDecimate = -3; })},
        {"a decimation far beyond the frame", made<AprilTagConfig>([](auto& c) { c.quadDecimate = 100000; })},
        {"a negative blur is a sharpening", made<AprilTagConfig>([](auto& c) { c.quadSigma = -0.8f; })},
        {"a blur that is no number", made<AprilTagConfig>([](auto& c) { c.quadSigma = NaN; }), "quadSigma must be a number, got nan"},
        {"a blur far wider than the frame", made<AprilTagConfig>([](auto& c) { c.quadSigma = 1e6f; })},
        {"a sharpening far wider than the frame", made<AprilTagConfig>([](auto& c) { c.quadSigma = -1e12f; })},
        {"thresholds that are no numbers", made<AprilTagConfig>([](auto& c) {
             c.decodeSharpening = NaN;
             c.quadThresholds.criticalDegree = NaN;
             c.quadThresholds.maxLineFitMse = NaN;
         })},
        {"negative cluster and hamming limits", made<AprilTagConfig>([](auto& c) {
             c.quadThresholds.minClusterPixels = -1;
             c.maxHammingDistance = -4;
         })},
        {"a family the detector does not know", made<AprilTagConfig>([](auto& c) { c.family = static_cast<AprilTagConfig::Family>(99); }),
         "Unsupported AprilTag family", true},
    },
};

const EdgeNode EdgeDetectorEdges{
    "EdgeDetector",
    false,
    [] { return std::make_shared<EdgeDetectorConfig>(); },
    [](Pipeline& pipeline, bool) {
        auto node = pipeline.create<node::EdgeDetector>();
        auto image = node->inputImage.createInputQueue();
        // A device node only.
        return Rig{node.get(), [] { return false; }, node->inputConfig.createInputQueue(), [image](std::int64_t s) { image->send(card(s)); }, node->outputImage.createOutputQueue(4, false)};
    },
    {
        {"empty kernels are the default Sobel pair", made<EdgeDetectorConfig>([](auto& c) { c.setSobelFilterKernels({}, {}); })},
        {"a kernel of one value", made<EdgeDetectorConfig>([](auto& c) { c.setSobelFilterKernels({{1}}, {{-1}}); })},
        {"rows of different lengths", made<EdgeDetectorConfig>([](auto& c) { c.config.sobelFilterHorizontalKernel = {{1, 2, 1}, {0}, {-1, -2, -1}}; })},
        {"a kernel of rows without values", made<EdgeDetectorConfig>([](auto& c) { c.config.sobelFilterVerticalKernel = {{}, {}}; })},
        {"weights at the ends of the integer range", made<EdgeDetectorConfig>([](auto& c) {
             c.setSobelFilterKernels({{INT_MAX, 0, INT_MIN}, {INT_MAX, 0, INT_MIN}, {INT_MAX, 0, INT_MIN}}, {{INT_MIN, INT_MIN, INT_MIN}, {0, 0, 0}, {INT_MAX, INT_MAX, INT_MAX}});
         })},
        {"a kernel wider than the frame", made<EdgeDetectorConfig>([](auto& c) {
             c.config.sobelFilterHorizontalKernel.assign(3, std::vector<std::int32_t>(401, 1));
         })},
    },
};

const EdgeNode FeatureTrackerEdges{
    "FeatureTracker",
    false,
    [] { return std::make_shared<FeatureTrackerConfig>(); },
    [](Pipeline& pipeline, bool) {
        auto node = pipeline.create<node::FeatureTracker>();
        auto image = node->inputImage.createInputQueue();
        // A device node only.
        return Rig{node.get(), [] { return false; }, node->inputConfig.createInputQueue(), [image](std::int64_t s) { image->send(card(s)); }, node->outputFeatures.createOutputQueue(4, false)};
    },
    {
        {"no target features", made<FeatureTrackerConfig>([](auto& c) { c.setNumTargetFeatures(0); })},
        {"a negative target", made<FeatureTrackerConfig>([](auto& c) { c.setNumTargetFeatures(-5); })},
        {"the largest target", made<FeatureTrackerConfig>([](auto& c) { c.setNumTargetFeatures(INT_MAX); })},
        {"a cell grid of 0 and a negative maximum", made<FeatureTrackerConfig>([](auto& c) {
             c.cornerDetector.cellGridDimension = 0;
             c.cornerDetector.numMaxFeatures = -1;
         })},
        {"a cell grid finer than the pixels", made<FeatureTrackerConfig>([](auto& c) { c.cornerDetector.cellGridDimension = INT_MAX; })},
        {"thresholds that are no numbers", made<FeatureTrackerConfig>([](auto& c) {
             c.cornerDetector.thresholds.initialValue = NaN;
             c.featureMaintainer.minimumDistanceBetweenFeatures = NaN;
             c.featureMaintainer.lostFeatureErrorThreshold = NaN;
             c.motionEstimator.opticalFlow.epsilon = NaN;
         })},
        {"optical flow without window, levels or iterations", made<FeatureTrackerConfig>([](auto& c) {
             c.motionEstimator.opticalFlow.searchWindowWidth = -7;
             c.motionEstimator.opticalFlow.searchWindowHeight = 0;
             c.motionEstimator.opticalFlow.pyramidLevels = -1;
             c.motionEstimator.opticalFlow.maxIterations = 0;
         })},
        {"a window and pyramid far beyond the frame", made<FeatureTrackerConfig>([](auto& c) {
             c.motionEstimator.opticalFlow.searchWindowWidth = INT_MAX;
             c.motionEstimator.opticalFlow.searchWindowHeight = INT_MAX;
             c.motionEstimator.opticalFlow.pyramidLevels = INT_MAX;
         })},
        {"a detector and an estimator of unknown kinds", made<FeatureTrackerConfig>([](auto& c) {
             c.cornerDetector.type = static_cast<FeatureTrackerConfig::CornerDetector::Type>(7);
             c.motionEstimator.type = static_cast<FeatureTrackerConfig::MotionEstimator::Type>(-2);
         })},
    },
};

SpatialLocationCalculatorConfigData roi(Rect rect, std::int32_t step = -1) {
    SpatialLocationCalculatorConfigData entry;
    entry.roi = rect;
    entry.stepSize = step;
    return entry;
}

// The configuration input waits: every depth frame takes one, so one lost on the way holds the node.
const EdgeNode SpatialEdges{
    "SpatialLocationCalculator",
    true,
    [] { return std::make_shared<SpatialLocationCalculatorConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::SpatialLocationCalculator>();
        node->setRunOnHost(onHost);
        node->inputConfig.setWaitForMessage(true);
        auto centre = roi(Rect(0.25f, 0.25f, 0.5f, 0.5f, true));
        node->initialConfig->addROI(centre);
        auto depth = node->inputDepth.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [depth](std::int64_t s) { depth->send(plane(s)); }, node->out.createOutputQueue(4, false)};
    },
    {
        {"no regions", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({}); })},
        {"a region of no size", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({roi(Rect(10, 10, 0, 0))}); })},
        {"a region beyond the frame", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({roi(Rect(500, 400, 50, 50))}); })},
        {"a region of negative size", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({roi(Rect(100, 100, -40, -40))}); })},
        {"a region that is no number", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({roi(Rect(NaN, 0.1f, NaN, 0.5f, true))}); })},
        {"depth thresholds the wrong way round", made<SpatialLocationCalculatorConfig>([](auto& c) {
             auto entry = roi(Rect(0.1f, 0.1f, 0.5f, 0.5f, true));
             entry.depthThresholds.lowerThreshold = 5000;
             entry.depthThresholds.upperThreshold = 100;
             c.setROIs({entry});
         })},
        {"a statistic the calculator does not know", made<SpatialLocationCalculatorConfig>([](auto& c) {
             auto entry = roi(Rect(0.1f, 0.1f, 0.5f, 0.5f, true));
             entry.calculationAlgorithm = static_cast<SpatialLocationCalculatorAlgorithm>(99);
             c.setROIs({entry});
         })},
        {"a region step of 0", made<SpatialLocationCalculatorConfig>([](auto& c) { c.setROIs({roi(Rect(0.1f, 0.1f, 0.5f, 0.5f, true), 0)}); }),
         "ROI 0 step size 0"},
        {"a global step of -5", made<SpatialLocationCalculatorConfig>([](auto& c) { c.globalStepSize = -5; }), "Global step size -5"},
    },
};

// The configuration input waits: every network message takes one.
const EdgeNode DetectionParserEdges{
    "DetectionParser",
    true,
    [] { return std::make_shared<DetectionParserConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::DetectionParser>();
        node->setRunOnHost(onHost);
        node->setNumClasses(2);
        node->setCoordinateSize(4);
        node->setStrides({8});
        node->setConfidenceThreshold(0.5f);
        node->setIouThreshold(0.5f);
        node->inputConfig.setWaitForMessage(true);
        auto in = node->input.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [in](std::int64_t s) { in->send(detectionHead(s)); }, node->out.createOutputQueue(4, false)};
    },
    {
        {"thresholds that are no numbers", made<DetectionParserConfig>([](auto& c) {
             c.setConfidenceThreshold(NaN);
             c.setIouThreshold(NaN);
         })},
        {"negative thresholds", made<DetectionParserConfig>([](auto& c) {
             c.setConfidenceThreshold(-1.0f);
             c.setIouThreshold(-1.0f);
         })},
        {"thresholds above 1", made<DetectionParserConfig>([](auto& c) {
             c.setConfidenceThreshold(7.0f);
             c.setIouThreshold(7.0f);
         })},
        {"infinite thresholds", made<DetectionParserConfig>([](auto& c) {
             c.setConfidenceThreshold(-std::numeric_limits<float>::infinity());
             c.setIouThreshold(std::numeric_limits<float>::infinity());
         })},
    },
};

namespace depthfilters = filters::params;

const EdgeNode ImageFiltersEdges{
    "ImageFilters",
    true,
    [] { return std::make_shared<ImageFiltersConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::ImageFilters>();
        node->setRunOnHost(onHost);
        ImageFiltersConfig chain;
        chain.insertFilter(depthfilters::MedianFilter::KERNEL_3X3).insertFilter(depthfilters::SpatialFilter());
        *node->initialConfig = chain;
        auto depth = node->input.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [depth](std::int64_t s) { depth->send(plane(s)); },
                   node->output.createOutputQueue(4, false)};
    },
    {
        {"a chain of no filters passes frames through", made<ImageFiltersConfig>([](auto&) {})},
        {"a spatial filter whose alpha is no number, with a negative delta and the widest hole filling", made<ImageFiltersConfig>([](auto& c) {
             c.insertFilter(depthfilters::SpatialFilter{true, 255, NaN, -5, 3});
         })},
        {"a spatial filter of alpha above 1 and no iterations", made<ImageFiltersConfig>([](auto& c) {
             c.insertFilter(depthfilters::SpatialFilter{true, 2, 7.0f, INT_MAX, 0});
         })},
        {"a spatial filter of more passes than the limit of 8: each sweeps the frame, so the count would hold the node for days",
         made<ImageFiltersConfig>([](auto& c) { c.insertFilter(depthfilters::SpatialFilter{true, 2, 0.5f, 3, INT_MAX}); }),
         "Spatial filter numIterations must be at most 8, got 2147483647"},
        {"a temporal filter of an unknown persistency and a negative alpha", made<ImageFiltersConfig>([](auto& c) {
             c.insertFilter(depthfilters::TemporalFilter{true, static_cast<depthfilters::TemporalFilter::PersistencyMode>(99), -3.0f, -1});
         })},
        {"a speckle filter of the largest range and threshold", made<ImageFiltersConfig>([](auto& c) {
             c.insertFilter(depthfilters::SpeckleFilter{true, UINT32_MAX, UINT32_MAX});
         })},
        {"an update of a position the chain does not have", made<ImageFiltersConfig>([](auto& c) { c.updateFilterAtIndex(7, depthfilters::MedianFilter::KERNEL_3X3); })},
        {"an update with fewer parameters than positions", made<ImageFiltersConfig>([](auto& c) {
             c.filterIndices = {0, 1};
             c.filterParams = {depthfilters::MedianFilter::OFF};
         })},
        {"a median kernel that does not exist", made<ImageFiltersConfig>([](auto& c) { c.insertFilter(static_cast<depthfilters::MedianFilter>(4)); }),
         "Median filter size must be odd, got 4", true, false, true},
    },
};

// A 320 x 240 tracker frame with one detection in its middle, in the frame's coordinates.
void trackOne(InputQueue& frames, InputQueue& detections, std::int64_t sequence) {
    auto frame = card(sequence);
    ImgTransformation view;
    view.setSourceSize(320, 240).setSize(320, 240);
    frame->transformation = view;
    auto found = std::make_shared<ImgDetections>();
    found->detections.push_back(ImgDetection(RotatedRect(Point2f(0.5f, 0.5f, true), Size2f(0.2f, 0.2f, true), 0.0f), 0.9f, 1));
    found->transformation = view;
    found->setSequenceNum(sequence);
    frames.send(frame);
    detections.send(found);
}

const EdgeNode ObjectTrackerEdges{
    "ObjectTracker",
    true,
    [] { return std::make_shared<ObjectTrackerConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::ObjectTracker>();
        node->setRunOnHost(onHost);
        node->setTrackerThreshold(0.5f);
        auto frames = node->inputTrackerFrame.createInputQueue();
        auto detections = node->inputDetections.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(),
                   [frames, detections](std::int64_t s) { trackOne(*frames, *detections, s); }, node->out.createOutputQueue(4, false)};
    },
    {
        {"no ids to remove", made<ObjectTrackerConfig>([](auto& c) { c.forceRemoveIDs({}); })},
        {"ids no tracklet has", made<ObjectTrackerConfig>([](auto& c) { c.forceRemoveIDs({-1, INT_MIN, INT_MAX, 12345}); })},
        {"the id of the tracklet being followed, many times over", made<ObjectTrackerConfig>([](auto& c) { c.forceRemoveIDs(std::vector<int>(100000, 0)); })},
    },
};

// The device's own mono pair feeds the stereo node: each result is the depth of the next pair.
const EdgeNode StereoDepthEdges{
    "StereoDepth",
    false,
    [] { return std::make_shared<StereoDepthConfig>(); },
    [](Pipeline& pipeline, bool) {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto node = pipeline.create<node::StereoDepth>();
        left->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(node->left);
        right->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(node->right);
        // A device node only; its pairs come from the cameras.
        return Rig{node.get(), [] { return false; }, node->inputConfig.createInputQueue(), [](std::int64_t) {}, node->depth.createOutputQueue(1, false)};
    },
    {
        {"a custom depth unit of multiplier 0", made<StereoDepthConfig>([](auto& c) {
             c.algorithmControl.depthUnit = LengthUnit::CUSTOM;
             c.algorithmControl.customDepthUnitMultiplier = 0.0f;
         })},
        {"a custom depth unit whose multiplier is no number", made<StereoDepthConfig>([](auto& c) {
             c.algorithmControl.depthUnit = LengthUnit::CUSTOM;
             c.algorithmControl.customDepthUnitMultiplier = NaN;
         })},
        {"a depth unit and an alignment the device does not know", made<StereoDepthConfig>([](auto& c) {
             c.algorithmControl.depthUnit = static_cast<LengthUnit>(77);
             c.algorithmControl.depthAlign = static_cast<StereoDepthConfig::AlgorithmControl::DepthAlign>(9);
         })},
        {"far too many sub-pixel bits", made<StereoDepthConfig>([](auto& c) { c.algorithmControl.subpixelFractionalBits = 99; }),
         "subpixelFractionalBits must be 3, 4 or 5, got 99"},
        {"negative sub-pixel bits", made<StereoDepthConfig>([](auto& c) { c.algorithmControl.subpixelFractionalBits = -3; }),
         "subpixelFractionalBits must be 3, 4 or 5, got -3"},
        {"a negative check threshold and shift", made<StereoDepthConfig>([](auto& c) {
             c.algorithmControl.leftRightCheckThreshold = -1;
             c.algorithmControl.disparityShift = -50;
         })},
        {"a disparity shift beyond the frame and a centre shift that is no number", made<StereoDepthConfig>([](auto& c) {
             c.algorithmControl.disparityShift = INT_MAX;
             c.algorithmControl.centerAlignmentShiftFactor = NaN;
         })},
        {"more invalid edge pixels than the frame has", made<StereoDepthConfig>([](auto& c) { c.algorithmControl.numInvalidateEdgePixels = INT_MAX; })},
        {"a decimation of 0 and one beyond the frame", made<StereoDepthConfig>([](auto& c) {
             c.postProcessing.decimationFilter.decimationFactor = 0;
             c.postProcessing.decimationFilter.decimationMode = static_cast<StereoDepthConfig::PostProcessing::DecimationFilter::DecimationMode>(5);
         })},
        {"a decimation far beyond the frame", made<StereoDepthConfig>([](auto& c) { c.postProcessing.decimationFilter.decimationFactor = 100000; }),
         "Decimation factor 100000 does not fit a 320 x 200 frame", false, true},
        {"filters of unknown kinds in the order and an unknown median", made<StereoDepthConfig>([](auto& c) {
             c.postProcessing.filteringOrder = {static_cast<StereoDepthConfig::PostProcessing::Filter>(42), StereoDepthConfig::PostProcessing::Filter::SPATIAL,
                                                StereoDepthConfig::PostProcessing::Filter::SPATIAL, static_cast<StereoDepthConfig::PostProcessing::Filter>(-1),
                                                StereoDepthConfig::PostProcessing::Filter::NONE};
             c.postProcessing.median = static_cast<StereoDepthConfig::MedianFilter>(6);
         })},
        {"every filter on with values at their edges", made<StereoDepthConfig>([](auto& c) {
             auto& post = c.postProcessing;
             post.spatialFilter = {true, 255, NaN, -1, 4};
             post.temporalFilter = {true, static_cast<filters::params::TemporalFilter::PersistencyMode>(99), 2.0f, INT_MAX};
             post.speckleFilter = {true, UINT32_MAX, UINT32_MAX};
             post.thresholdFilter.minRange = 70000;
             post.thresholdFilter.maxRange = -5;
             post.brightnessFilter.minBrightness = 300;
             post.brightnessFilter.maxBrightness = -300;
             post.bilateralSigmaValue = -1;
         })},
        {"a spatial filter of more passes than the limit of 8", made<StereoDepthConfig>([](auto& c) {
             c.postProcessing.spatialFilter = {true, 2, 0.5f, 3, INT_MAX};
         }),
         "Spatial filter numIterations must be at most 8, got 2147483647"},
        {"a census kernel and a disparity width the device does not have", made<StereoDepthConfig>([](auto& c) {
             c.censusTransform.kernelSize = 99;
             c.costMatching.disparityWidth = static_cast<StereoDepthConfig::CostMatching::DisparityWidth>(3);
             c.costAggregation.divisionFactor = 0;
         })},
    },
};

const EdgeNode PointCloudEdges{
    "PointCloud",
    true,
    [] { return std::make_shared<PointCloudConfig>(); },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::PointCloud>();
        node->setRunOnHost(onHost);
        auto depth = node->inputDepth.createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [depth](std::int64_t s) { depth->send(plane(s)); },
                   node->outputPointCloud.createOutputQueue(4, false)};
    },
    {
        {"a transformation that is no number", made<PointCloudConfig>([](auto& c) {
             PointCloudConfig::Matrix4x4 m{};
             for(auto& row : m) row.fill(NaN);
             c.setTransformationMatrix(m);
         })},
        {"a transformation of zeros, organised", made<PointCloudConfig>([](auto& c) { c.setTransformationMatrix(PointCloudConfig::Matrix4x4{}).setOrganized(true); })},
        {"a length unit the node does not know", made<PointCloudConfig>([](auto& c) { c.setLengthUnit(static_cast<LengthUnit>(42)); })},
        {"a housing coordinate system the device does not know", made<PointCloudConfig>([](auto& c) {
             c.setTargetCoordinateSystem(static_cast<HousingCoordinateSystem>(99));
         }),
         "PointCloud: there is no housing coordinate system 99 to express the cloud in", false, true},
        {"a target on a device that is not in the pipeline", made<PointCloudConfig>([](auto& c) { c.setTargetCoordinateSystem("1844301081B6E41200", CameraBoardSocket::CAM_A); }),
         "1844301081B6E41200", false, true},
        {"a target socket the device does not have", made<PointCloudConfig>([](auto& c) {
             c.setTargetCoordinateSystem(static_cast<CameraBoardSocket>(31));
             c.targetHousingCS = static_cast<HousingCoordinateSystem>(-7);
         }),
         "There is no Camera data available corresponding to the requested destination cameraId", false, true},
    },
};

// The ToF group's block on a QEL4 device whose only sensor is a ToF one: its frames come from the
// sensor, each result the depth of the next frame.
const EdgeNode ToFEdges{
    "ToF",
    false,
    [] { return std::make_shared<ToFConfig>(); },
    [](Pipeline& pipeline, bool) {
        auto tof = pipeline.create<node::ToF>(pipeline.getDefaultDevice())->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, 10.0f);
        return Rig{&tof->tofBaseNode, [] { return false; }, tof->inputConfig.createInputQueue(), [](std::int64_t) {}, tof->depth.createOutputQueue(1, false)};
    },
    {
        {"a profile the block does not know", made<ToFConfig>([](auto& c) { c.profile = static_cast<ToFConfig::Profile>(99); })},
        {"phase unwrapping levels and error threshold at their ends", made<ToFConfig>([](auto& c) {
             c.phaseUnwrappingLevel = INT_MIN;
             c.phaseUnwrapErrorThreshold = 0;
         })},
        {"the most levels and the largest threshold", made<ToFConfig>([](auto& c) {
             c.phaseUnwrappingLevel = INT_MAX;
             c.phaseUnwrapErrorThreshold = UINT16_MAX;
         })},
        {"every correction off, burst mode and no unwrapping", made<ToFConfig>([](auto& c) {
             c.enablePhaseShuffleTemporalFilter = false;
             c.enableBurstMode = true;
             c.enableDistortionCorrection = false;
             c.enableFPPNCorrection = c.enableOpticalCorrection = c.enableTemperatureCorrection = c.enableWiggleCorrection = false;
             c.enablePhaseUnwrapping = false;
         })},
        {"a median kernel of even size", made<ToFConfig>([](auto& c) { c.setMedianFilter(static_cast<filters::params::MedianFilter>(4)); }),
         "Median filter size must be odd, got 4"},
        {"a median kernel wider than the block's 7 x 7", made<ToFConfig>([](auto& c) { c.setMedianFilter(static_cast<filters::params::MedianFilter>(9)); }),
         "Median filter size must be <= 7, got 9"},
        {"a negative median kernel", made<ToFConfig>([](auto& c) { c.setMedianFilter(static_cast<filters::params::MedianFilter>(-3)); }),
         "Median filter size must be odd, got -3"},
    },
    [] { return nlohmann::json::array({test::describeCamera({CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 1344, 7244, 30.0f, "ZT-1"})}); },
};

// The view of the detections the filter is fed: a 320 x 240 frame.
ImgTransformation detectionsView() {
    ImgTransformation view;
    view.setSourceSize(320, 240).setSize(320, 240);
    return view;
}

// Two detections in that view: label 1 of confidence 0.9 in the left half, label 2 of 0.3 in the
// right half.
std::shared_ptr<ImgDetections> twoDetections(std::int64_t sequence) {
    auto found = std::make_shared<ImgDetections>();
    found->detections.push_back(ImgDetection(RotatedRect(Point2f(0.25f, 0.5f, true), Size2f(0.2f, 0.2f, true), 0.0f), 0.9f, 1));
    found->detections.push_back(ImgDetection(RotatedRect(Point2f(0.75f, 0.5f, true), Size2f(0.1f, 0.3f, true), 0.0f), 0.3f, 2));
    found->transformation = detectionsView();
    found->setSequenceNum(sequence);
    return found;
}

constexpr const char* InvalidFilterConfig = "ignored invalid runtime config: check ranges, IoU threshold, and pixel ROI coordinates";

// A configuration's reference stays until another configuration or a reference frame brings one
// (a configuration without one keeps it), so the usual configuration names the detections' own view.
const EdgeNode ImgDetectionsFilterEdges{
    "ImgDetectionsFilter",
    true,
    [] {
        auto usual = std::make_shared<ImgDetectionsFilterConfig>();
        usual->reference = detectionsView();
        return usual;
    },
    [](Pipeline& pipeline, bool onHost) {
        auto node = pipeline.create<node::ImgDetectionsFilter>();
        node->setRunOnHost(onHost);
        auto in = node->inputs["in"].createInputQueue();
        return Rig{node.get(), [node] { return node->runOnHost(); }, node->inputConfig.createInputQueue(), [in](std::int64_t s) { in->send(twoDetections(s)); },
                   node->out.createOutputQueue(4, false)};
    },
    {
        {"labels to keep that no detection has and every label rejected", made<ImgDetectionsFilterConfig>([](auto& c) {
             c.labelsToKeep = std::vector<std::uint32_t>{UINT32_MAX};
             c.labelsToReject = std::vector<std::uint32_t>(100000, 1);
         })},
        {"no detection at all and sorted", made<ImgDetectionsFilterConfig>([](auto& c) {
             c.maxDetections = 0;
             c.sortByConfidence = true;
         })},
        {"an overlap mode the filter does not know", made<ImgDetectionsFilterConfig>([](auto& c) { c.overlapMode = INT_MIN; })},
        {"size ranges that hold no box and a region beyond the frame", made<ImgDetectionsFilterConfig>([](auto& c) {
             c.setSizeRange(1e30f, std::numeric_limits<float>::max()).setWidthRange(0.0f, 1e-30f);
             c.regionOfInterest = Rect(5000.0f, 5000.0f, 100.0f, 100.0f);
         })},
        {"confidence bounds the wrong way round", made<ImgDetectionsFilterConfig>([](auto& c) { c.setConfidenceRange(0.9f, 0.1f); }), InvalidFilterConfig},
        {"ranges that are no numbers", made<ImgDetectionsFilterConfig>([](auto& c) {
             c.setConfidenceRange(NaN, NaN).setSizeRange(NaN, 1.0f).setHeightRange(0.0f, NaN);
         }),
         InvalidFilterConfig},
        {"an overlap threshold that is infinite", made<ImgDetectionsFilterConfig>([](auto& c) { c.overlapIouThreshold = std::numeric_limits<float>::infinity(); }),
         InvalidFilterConfig},
        {"a region of interest in the unit square, not in pixels", made<ImgDetectionsFilterConfig>([](auto& c) { c.regionOfInterest = Rect(0.1f, 0.1f, 0.5f, 0.5f); }),
         InvalidFilterConfig},
        {"a reference of another size", made<ImgDetectionsFilterConfig>([](auto& c) {
             ImgTransformation other;
             other.setSourceSize(640, 480).setSize(640, 480);
             c.reference = other;
         })},
        {"a reference of no size: no box can be placed in it", made<ImgDetectionsFilterConfig>([](auto& c) {
             ImgTransformation none;
             none.setSourceSize(0, 0).setSize(0, 0);
             c.reference = none;
         }),
         "Width and height must be non-zero to denormalize RotatedRect", true, true},
    },
};

const EdgeNode* const EdgeNodes[] = {&StereoDepthEdges,     &PointCloudEdges,   &AprilTagEdges,      &EdgeDetectorEdges, &FeatureTrackerEdges,
                                     &SpatialEdges,         &DetectionParserEdges, &ImageFiltersEdges, &ObjectTrackerEdges, &ToFEdges,
                                     &ImgDetectionsFilterEdges};

std::vector<EdgeCase> edgeCases() {
    std::vector<EdgeCase> cases;
    for(const auto* node : EdgeNodes) {
        cases.push_back({node, false});
        if(node->hostToo) cases.push_back({node, true});
    }
    return cases;
}

class ConfigEdges : public OnEmulatedPlatform<EdgeCase> {
   protected:
    // A QEL4 device keeps every node; a QEL2 device sends the AprilTag node to the host.
    const char* platform() const override {
        return GetParam().onHost ? "QEL2" : "QEL4";
    }
    nlohmann::json description() const override {
        auto described = OnEmulatedPlatform::description();
        if(GetParam().node->cameras) described["cameras"] = GetParam().node->cameras();
        return described;
    }
};

// Each value is sent, then a few inputs one at a time: every one must give a result, so no value
// may hang the node, stop the emulator or end this process; a refused value is named in the node's
// words. The first inputs, before any edge, show the node works at all.
TEST_P(ConfigEdges, EveryValueReachesTheNodeAndNoneStopsIt) {
    const auto& subject = *GetParam().node;
    const bool onHost = GetParam().onHost;
    Pipeline pipeline(device);
    const Rig rig = subject.build(pipeline, onHost);
    NodeWords words(*device, *rig.node, subject.name);
    pipeline.start();
    ASSERT_EQ(rig.runsOnHost(), onHost);
    std::int64_t sequence = 0;
    // A node whose configuration input waits needs a configuration for every input: the usual one for
    // the first, the row's value for each input of its row.
    // Null when none came, also when the queue closed because the device went away.
    const auto result = [&]() -> std::shared_ptr<ADatatype> {
        try {
            rig.feed(sequence++);
            return test::nextMessage<ADatatype>(*rig.out, Deadline);
        } catch(const std::exception&) {
            return nullptr;
        }
    };
    rig.configs->send(subject.usual());
    ASSERT_TRUE(result()) << "no result before any edge value\n" << words.all() << emulator->log();
    for(const auto& edge : subject.edges) {
        SCOPED_TRACE(edge.why);
        rig.configs->send(edge.config());
        if(onHost && edge.endsHostNode) {
            // The node takes a configuration when it takes an input; the input it already waits
            // for may still meet the configuration before.
            bool ended = false;
            for(int i = 0; i < 5 && !ended; ++i) {
                try {
                    rig.feed(sequence++);
                } catch(const std::exception&) {
                    // the pipeline stopped meanwhile
                }
                ended = test::waitUntil([&] { return !pipeline.isRunning(); }, Deadline / 5);
            }
            EXPECT_TRUE(ended) << "the host node runs on";
            EXPECT_TRUE(words.said(edge.refusal)) << words.all();
            return;
        }
        if(!onHost && edge.endsDeviceNode) {
            // As on the host, the input the node already waits for may still meet the configuration
            // before: inputs go on until the node ends.
            bool ended = false;
            for(int i = 0; i < 5 && !ended; ++i) {
                rig.feed(sequence++);
                ended = words.said("stopped: " + std::string(edge.refusal), Deadline / 5);
            }
            EXPECT_TRUE(ended) << "the device's node runs on\n" << words.all();
            return;
        }
        if(edge.skipsInputs) {
            // The input the node already waits for may still meet the configuration before: inputs
            // go on until the node names the fault.
            bool said = false;
            for(int i = 0; i < 5 && !said; ++i) {
                rig.feed(sequence++);
                said = words.said(edge.refusal, Deadline / 5);
            }
            EXPECT_TRUE(said) << words.all();
            // Likewise an input may still meet the faulty configuration after the usual one was sent.
            rig.configs->send(subject.usual());
            bool recovered = false;
            for(int i = 0; i < 5 && !recovered; ++i) {
                rig.feed(sequence++);
                recovered = test::nextMessage<ADatatype>(*rig.out, Deadline / 5) != nullptr;
            }
            ASSERT_TRUE(recovered) << "no result after the usual configuration again\n" << words.all() << emulator->log();
            continue;
        }
        for(int i = 0; i < 3; ++i) {
            if(i > 0) rig.configs->send(edge.config());
            ASSERT_TRUE(result()) << "no result after the value\n" << words.all() << emulator->log();
        }
        if(edge.refusal) {
            // A node may take its configurations only with an input, and the last value sent may
            // have come after the last input: inputs go on until the node names the fault.
            bool said = words.said(edge.refusal, Deadline / 5);
            for(int i = 0; i < 5 && !said; ++i) {
                result();
                said = words.said(edge.refusal, Deadline / 5);
            }
            EXPECT_TRUE(said) << words.all();
        }
    }
    EXPECT_TRUE(pipeline.isRunning());
    EXPECT_FALSE(device->isClosed());
    pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Nodes, ConfigEdges, ::testing::ValuesIn(edgeCases()), [](const auto& info) {
    return std::string(info.param.node->name) + (info.param.onHost ? "OnHost" : "OnDevice");
});

// ---- Configurations sent together ----

// A configuration of `count` regions side by side along the top of the frame: a result's count of
// locations names the configuration it was measured with.
std::shared_ptr<SpatialLocationCalculatorConfig> withRegions(std::size_t count) {
    auto config = std::make_shared<SpatialLocationCalculatorConfig>();
    std::vector<SpatialLocationCalculatorConfigData> rois;
    for(std::size_t r = 0; r < count; ++r) rois.push_back(roi(Rect(0.2f * static_cast<float>(r), 0.0f, 0.2f, 0.2f, true)));
    config->setROIs(rois);
    return config;
}

// Sends a calculator one usable depth frame at a time, each result read before the next frame (none
// waits in a queue to be dropped), and counts the regions of each result.
class RegionCounts {
   public:
    RegionCounts(InputQueue& depth, MessageQueue& out) : depth_(depth), out_(out) {}
    /// Frames sent so far, usable or not: the next frame's sequence number.
    std::int64_t sequence = 0;
    /// The count of regions of the next usable frame's result.
    std::size_t ofNext() {
        depth_.send(plane(sequence));
        const auto data = test::expectMessage<SpatialLocationCalculatorData>(out_, "locations of a usable depth frame");
        EXPECT_EQ(data->getSequenceNum(), sequence) << "a result of another frame";
        ++sequence;
        seen_.push_back(data->getSpatialLocations().size());
        return seen_.back();
    }
    /// The counts in the order they changed, "1 2 3" for 1 1 2 3 3.
    std::string changes() const {
        std::string order;
        for(std::size_t i = 0; i < seen_.size(); ++i) {
            if(i == 0 || seen_[i] != seen_[i - 1]) order += (order.empty() ? "" : " ") + std::to_string(seen_[i]);
        }
        return order;
    }
    /// Every count, for the failure message.
    std::string all() const {
        std::string text;
        for(const auto count : seen_) text += std::to_string(count) + " ";
        return text;
    }

   private:
    InputQueue& depth_;
    MessageQueue& out_;
    std::vector<std::size_t> seen_;
};

// A SpatialLocationCalculator of one region on a QEL4 device, fed from this process.
template <typename Param>
class OnSpatialCalculator : public OnEmulatedPlatform<Param> {
   protected:
    const char* platform() const override {
        return "QEL4";
    }
    /// Starts the calculator where asked, its configuration input waiting or not.
    void startCalculator(bool onHost, bool waits) {
        pipeline = std::make_unique<Pipeline>(this->device);
        calculator = pipeline->create<node::SpatialLocationCalculator>();
        calculator->setRunOnHost(onHost);
        calculator->inputConfig.setWaitForMessage(waits);
        *calculator->initialConfig = *withRegions(1);
        depth = calculator->inputDepth.createInputQueue();
        configs = calculator->inputConfig.createInputQueue();
        out = calculator->out.createOutputQueue(4, false);
        pipeline->start();
        ASSERT_EQ(calculator->runOnHost(), onHost);
    }
    // The pipeline stops before its device closes.
    void TearDown() override {
        if(pipeline) pipeline->stop();
        pipeline.reset();
        OnEmulatedPlatform<Param>::TearDown();
    }

    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<node::SpatialLocationCalculator> calculator;
    std::shared_ptr<InputQueue> depth;
    std::shared_ptr<InputQueue> configs;
    std::shared_ptr<MessageQueue> out;
};

class SpatialConfigOrder : public OnSpatialCalculator<Placement> {};

// Configurations sent together to a SpatialLocationCalculator whose configuration input does not
// wait take effect one per depth frame, in the order sent, as the aligners' do. Each configuration
// holds one region more than the one before. A configuration takes its own way to the node (on the
// host a thread of its input queue, on the device the link), so it may meet the node only after a
// frame sent later: the frame then keeps the configuration before, and one configuration may show
// on two results. What may never happen is a configuration skipped (several taken for one frame)
// or one taken out of order.
TEST_P(SpatialConfigOrder, ConfigurationsSentTogetherApplyToConsecutiveFrames) {
    startCalculator(GetParam().onHost, false);
    if(HasFatalFailure()) return;
    RegionCounts counts(*depth, *out);
    ASSERT_EQ(counts.ofNext(), 1U) << "the initial configuration's one region";
    for(std::size_t regions = 2; regions <= 4; ++regions) configs->send(withRegions(regions));
    // Frames go on until the last configuration shows (each one a frame at least) and a few after it.
    std::size_t afterLast = 0;
    for(int i = 0; i < 40 && afterLast < 3 && !::testing::Test::HasFailure(); ++i) afterLast += counts.ofNext() == 4;
    EXPECT_EQ(counts.changes(), "1 2 3 4") << "regions per result: " << counts.all();
    EXPECT_EQ(afterLast, 3U) << "regions per result: " << counts.all();
}

INSTANTIATE_TEST_SUITE_P(Placements, SpatialConfigOrder, ::testing::ValuesIn(Placements), [](const auto& info) { return std::string(info.param.name); });

// Where the calculator runs and whether its configuration input waits.
struct SpatialConfigInput {
    const char* name;
    bool onHost;
    bool waits;
};

void PrintTo(const SpatialConfigInput& input, std::ostream* os) {
    *os << (input.onHost ? "on the host" : "on the device") << (input.waits ? ", the configuration input waiting" : "");
}

class SpatialConfigAcrossUnusableFrames : public OnSpatialCalculator<SpatialConfigInput> {};

// Depth frames the calculator cannot measure (of another type, or with fewer values than their
// size) give no result and use up no configuration: each configuration applies to the next frame the
// calculator can measure. With the input waiting every result takes exactly one configuration, in
// order (a calculator that spent them on the unusable frames waits for a third that never comes);
// without, a configuration may meet the node a frame late, but none may be skipped.
TEST_P(SpatialConfigAcrossUnusableFrames, EachConfigurationAppliesToTheNextUsableFrame) {
    const bool waits = GetParam().waits;
    startCalculator(GetParam().onHost, waits);
    if(HasFatalFailure()) return;
    RegionCounts counts(*depth, *out);
    if(waits) configs->send(withRegions(1));
    ASSERT_EQ(counts.ofNext(), 1U);
    configs->send(withRegions(2));
    configs->send(withRegions(3));
    depth->send(card(counts.sequence++));
    auto cut = plane(counts.sequence++);
    cut->setData(std::vector<std::uint8_t>(100));
    depth->send(cut);

    for(int i = 0; i < 40 && counts.ofNext() != 3 && !::testing::Test::HasFailure(); ++i) {
    }
    if(waits) {
        EXPECT_EQ(counts.all(), "1 2 3 ");
    } else {
        EXPECT_EQ(counts.changes(), "1 2 3") << "regions per result: " << counts.all();
    }
}

const SpatialConfigInput SpatialConfigInputs[] = {
    {"OnDevice", false, false},
    {"OnDeviceWaiting", false, true},
    {"OnHost", true, false},
    {"OnHostWaiting", true, true},
};

INSTANTIATE_TEST_SUITE_P(Inputs, SpatialConfigAcrossUnusableFrames, ::testing::ValuesIn(SpatialConfigInputs), [](const auto& info) {
    return std::string(info.param.name);
});

}  // namespace
}  // namespace zel
