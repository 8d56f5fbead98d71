// Stereo depth post-processing on the emulated device, through the public headers. Oracles: a numpy
// and python3-opencv reference written from the filters' rules
// (tests/depthnodes/stereo_postprocessing_reference.py over tests/filters/depth_filters_reference.py),
// run on the disparity of a second StereoDepth node that matches the very same pairs with nothing
// after it, so the device's filtered disparity must equal the reference's bit for bit; and the
// scene's geometry (a card 1 m and a wall 3 m away), which the depth of the filtered frames must
// still show through the frame's own, decimated, intrinsics.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "betautil/NumpyOracle.hpp"
#include "FrameCamera.hpp"
#include "scene/Scene.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

using test::cameraOf;

using PostProcessing = StereoDepthConfig::PostProcessing;
using Filter = PostProcessing::Filter;
using Mode = PostProcessing::DecimationFilter::DecimationMode;
using Preset = node::StereoDepth::PresetMode;
namespace params = filters::params;

constexpr int Width = 640;
constexpr int Height = 400;
constexpr float Fps = 5.0f;
// The temporal filter needs a few frames to show its history.
constexpr int Frames = 3;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<MessageQueue>& queue) {
    auto message = test::nextMessage<T>(*queue, 2 * test::patience());
    if(!message) throw std::runtime_error("nothing arrived before the deadline");
    return message;
}

std::string readFile(const std::string& relative) {
    std::ifstream file(std::string(ZELVIO_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::uint16_t> pixelsOf(const ImgFrame& frame) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(frame.getWidth()) * frame.getHeight());
    const auto data = frame.getData();
    if(data.size() < pixels.size() * 2) throw std::runtime_error("a frame shorter than its size");
    std::memcpy(pixels.data(), data.data(), pixels.size() * 2);
    return pixels;
}

// What the reference makes of `frames` (RAW16, in the order the device took them) under `post`.
struct Reference {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> pixels;  // the frames one after the other
};

// The spatial and temporal filters round every blend half up, which on sub-pixel steps of 1/8 carries
// a plane a step or two nearer: with either on, the device blends on 1/32 steps (thresholds scaled
// alike) and rounds to the configured steps at the end. How many steps finer, 0 for none.
int finerStepsOf(const StereoDepthConfig& config) {
    const auto& control = config.algorithmControl;
    const auto& post = config.postProcessing;
    const int bits = std::clamp(control.subpixelFractionalBits, 3, 5);
    return control.enableSubpixel && bits < 5 && (post.spatialFilter.enable || post.temporalFilter.enable) ? 5 - bits : 0;
}

// `pictures` are the 8-bit reference pictures of the frames, for the brightness bounds; the frames
// come `finerBits` steps finer than the result.
Reference reference(PostProcessing post, const std::vector<std::shared_ptr<ImgFrame>>& frames, const std::vector<std::shared_ptr<ImgFrame>>& pictures = {},
                    int finerBits = 0) {
    if(finerBits > 0) {
        const auto scaled = [&](std::int32_t delta) { return std::min<std::int32_t>((delta & 0xFF) << finerBits, 0xFF); };
        post.spatialFilter.delta = scaled(post.spatialFilter.delta);
        post.temporalFilter.delta = scaled(post.temporalFilter.delta);
        post.speckleFilter.differenceThreshold <<= finerBits;
    }
    nlohmann::json settings;
    settings["finerBits"] = finerBits;
    settings["filteringOrder"] = nlohmann::json::array();
    for(const Filter f : post.filteringOrder) settings["filteringOrder"].push_back(static_cast<int>(f));
    settings["median"] = static_cast<int>(post.median);
    settings["decimationFactor"] = post.decimationFilter.decimationFactor;
    settings["decimationMode"] = static_cast<int>(post.decimationFilter.decimationMode);
    settings["speckle"] = {{"enable", post.speckleFilter.enable},
                           {"speckleRange", post.speckleFilter.speckleRange},
                           {"differenceThreshold", post.speckleFilter.differenceThreshold}};
    const auto& spatial = post.spatialFilter;
    settings["spatial"] = {{"enable", spatial.enable},
                           {"holeFillingRadius", spatial.holeFillingRadius},
                           {"alpha", spatial.alpha},
                           {"delta", spatial.delta},
                           {"numIterations", spatial.numIterations}};
    const auto& temporal = post.temporalFilter;
    settings["temporal"] = {{"enable", temporal.enable},
                            {"persistencyMode", static_cast<int>(temporal.persistencyMode)},
                            {"alpha", temporal.alpha},
                            {"delta", temporal.delta}};
    std::vector<std::uint8_t> input;
    for(const auto& frame : frames) {
        const auto pixels = pixelsOf(*frame);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels.data());
        input.insert(input.end(), bytes, bytes + pixels.size() * 2);
    }
    if(!pictures.empty()) {
        settings["brightness"] = {post.brightnessFilter.minBrightness, post.brightnessFilter.maxBrightness};
        for(const auto& picture : pictures) {
            if(picture->getType() != ImgFrame::Type::GRAY8 && picture->getType() != ImgFrame::Type::RAW8) throw std::runtime_error("a reference picture of more than 8 bits");
            const auto data = picture->getData();
            input.insert(input.end(), data.begin(), data.begin() + static_cast<long>(picture->getWidth() * picture->getHeight()));
        }
    }
    const std::string script = readFile("tests/filters/depth_filters_reference.py") + "\n" + readFile("tests/depthnodes/stereo_postprocessing_reference.py")
                               + "\nmain(" + std::to_string(frames.front()->getWidth()) + ", " + std::to_string(frames.front()->getHeight()) + ", "
                               + std::to_string(frames.size()) + ", '" + settings.dump() + "')\n";
    std::istringstream out(test::runPython(script, input));
    Reference result;
    out >> result.width >> result.height;
    std::string word;
    while(out >> word) result.pixels.push_back(static_cast<std::uint16_t>(std::stoul(word, nullptr, 16)));
    return result;
}

// Of the depth frame's valid pixels: the share, and the median distance from the scene's depth at
// each as a share of it. The columns at the left edge, which the right camera does not see over the
// whole search range, are left out.
struct DepthAgainstScene {
    double validShare = 0.0;
    double medianRelativeError = NAN;
};

DepthAgainstScene againstScene(const ImgFrame& depth, const CalibrationHandler& calibration) {
    const auto camera = cameraOf(calibration, depth);
    const double t = emulator::Scene::frameTime(depth.getSequenceNum(), depth.cam.fps > 0.0f ? depth.cam.fps : Fps);
    const auto pixels = pixelsOf(depth);
    const int width = static_cast<int>(depth.getWidth());
    const int height = static_cast<int>(depth.getHeight());
    std::vector<double> errors;
    int considered = 0;
    for(int v = 0; v < height; ++v) {
        for(int u = width / 6; u < width; ++u) {
            ++considered;
            const std::uint16_t mm = pixels[static_cast<std::size_t>(v) * width + u];
            if(mm == 0) continue;
            const double truth = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            errors.push_back(std::abs(mm - truth) / truth);
        }
    }
    DepthAgainstScene result;
    result.validShare = considered > 0 ? static_cast<double>(errors.size()) / considered : 0.0;
    if(!errors.empty()) {
        std::nth_element(errors.begin(), errors.begin() + static_cast<long>(errors.size() / 2), errors.end());
        result.medianRelativeError = errors[errors.size() / 2];
    }
    return result;
}

// The plain node did not match a pair the filtered node did: at the start one node may take a pair
// before the other is running. The pipeline is then built again.
struct PairSkipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class DeviceStereoPostProcessing : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
    }

    // An emulated device whose two cameras feed a plain and a filtered StereoDepth node.
    void open() {
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL2"}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        pipeline = std::make_unique<Pipeline>(device);
        auto left = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto* leftOut = left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
        auto* rightOut = right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
        plain = pipeline->create<node::StereoDepth>();
        filtered = pipeline->create<node::StereoDepth>();
        for(const auto& stereo : {plain, filtered}) {
            leftOut->link(stereo->left);
            rightOut->link(stereo->right);
        }
    }

    // Gives the plain node the filtered node's configuration without its post-processing, so both
    // match alike, and opens the queues. Where the filtered node blends on finer steps than it
    // sends, the plain node sends those steps.
    void start() {
        *plain->initialConfig = *filtered->initialConfig;
        plain->initialConfig->postProcessing = PostProcessing{};
        finerBits = finerStepsOf(*filtered->initialConfig);
        if(finerBits > 0) plain->initialConfig->setSubpixelFractionalBits(plain->initialConfig->algorithmControl.subpixelFractionalBits + finerBits);
        plainDisparity = plain->disparity.createOutputQueue(16, true);
        plainLeft = plain->rectifiedLeft.createOutputQueue(16, false);
        plainRight = plain->rectifiedRight.createOutputQueue(16, false);
        disparity = filtered->disparity.createOutputQueue(8, true);
        depth = filtered->depth.createOutputQueue(8, false);
        confidence = filtered->confidenceMap.createOutputQueue(8, false);
        pipeline->start();
        calibration = device->readCalibration();
    }

    // The plain node's disparity of the pair `sequenceNum`, reading on as far as it.
    std::shared_ptr<ImgFrame> plainFrame(std::int64_t sequenceNum) {
        while(true) {
            if(auto found = seen.find(sequenceNum); found != seen.end()) return found->second;
            if(!seen.empty() && seen.rbegin()->first > sequenceNum) throw PairSkipped("the plain node skipped pair " + std::to_string(sequenceNum));
            auto frame = next<ImgFrame>(plainDisparity);
            seen[frame->getSequenceNum()] = frame;
        }
    }

    // The plain node's rectified picture of the pair `sequenceNum` that `frame` is seen from.
    std::shared_ptr<ImgFrame> plainPicture(const ImgFrame& frame) {
        auto& queue = frame.getInstanceNum() == static_cast<std::uint32_t>(CameraBoardSocket::CAM_B) ? plainLeft : plainRight;
        while(true) {
            auto picture = next<ImgFrame>(queue);
            if(picture->getSequenceNum() == frame.getSequenceNum()) return picture;
            if(picture->getSequenceNum() > frame.getSequenceNum()) throw PairSkipped("no rectified picture of pair " + std::to_string(frame.getSequenceNum()));
        }
    }

    void close() {
        if(pipeline) pipeline->stop();
        pipeline.reset();
        plain.reset();
        filtered.reset();
        seen.clear();
        device.reset();
        emulator.reset();
    }

    void TearDown() override {
        close();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<node::StereoDepth> plain;
    std::shared_ptr<node::StereoDepth> filtered;
    std::shared_ptr<MessageQueue> plainDisparity;
    std::shared_ptr<MessageQueue> plainLeft;
    std::shared_ptr<MessageQueue> plainRight;
    std::shared_ptr<MessageQueue> disparity;
    std::shared_ptr<MessageQueue> depth;
    std::shared_ptr<MessageQueue> confidence;
    std::map<std::int64_t, std::shared_ptr<ImgFrame>> seen;
    CalibrationHandler calibration;
    int finerBits = 0;
};

struct Case {
    const char* name;
    std::function<void(node::StereoDepth&)> configure;
    std::uint32_t factor;  // what the output's sides are divided by
    bool brightness = false;  // the reference needs the pictures
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

std::function<void(node::StereoDepth&)> decimation(std::uint32_t factor, Mode mode) {
    return [=](node::StereoDepth& s) { s.initialConfig->postProcessing.decimationFilter = {factor, mode}; };
}

std::function<void(node::StereoDepth&)> median(params::MedianFilter size) {
    return [=](node::StereoDepth& s) { s.initialConfig->setMedianFilter(size); };
}

const Case Cases[] = {
    // Each mode at both factors: the block's corner, the median of its measurements (the holes
    // inside a block must not pull it down), their mean.
    {"Decimation2PixelSkipping", decimation(2, Mode::PIXEL_SKIPPING), 2},
    {"Decimation2NonZeroMedian", decimation(2, Mode::NON_ZERO_MEDIAN), 2},
    {"Decimation2NonZeroMean", decimation(2, Mode::NON_ZERO_MEAN), 2},
    {"Decimation4PixelSkipping", decimation(4, Mode::PIXEL_SKIPPING), 4},
    {"Decimation4NonZeroMedian", decimation(4, Mode::NON_ZERO_MEDIAN), 4},
    {"Decimation4NonZeroMean", decimation(4, Mode::NON_ZERO_MEAN), 4},
    // Every kernel; 7 x 7 is beyond what OpenCV takes for 16-bit pixels.
    {"Median3", median(params::MedianFilter::KERNEL_3X3), 1},
    {"Median5", median(params::MedianFilter::KERNEL_5X5), 1},
    {"Median7", median(params::MedianFilter::KERNEL_7X7), 1},
    {"Speckle", [](node::StereoDepth& s) { s.initialConfig->postProcessing.speckleFilter = {true, 200, 8}; }, 1},
    {"SpatialWithHoleFilling", [](node::StereoDepth& s) { s.initialConfig->postProcessing.spatialFilter = {true, 2, 0.5f, 20, 1}; }, 1},
    {"Temporal",
     [](node::StereoDepth& s) {
         s.initialConfig->postProcessing.temporalFilter = {true, params::TemporalFilter::PersistencyMode::VALID_2_OF_LAST_4, 0.4f, 20};
     },
     1},
    // The default order medians before it decimates; the other order gives another picture.
    {"MedianThenDecimation",
     [](node::StereoDepth& s) {
         s.initialConfig->setMedianFilter(params::MedianFilter::KERNEL_5X5);
         s.initialConfig->postProcessing.decimationFilter = {2, Mode::NON_ZERO_MEAN};
     },
     2},
    {"DecimationThenMedian",
     [](node::StereoDepth& s) {
         s.initialConfig->setMedianFilter(params::MedianFilter::KERNEL_5X5);
         s.initialConfig->postProcessing.decimationFilter = {2, Mode::NON_ZERO_MEAN};
         s.initialConfig->postProcessing.filteringOrder = {Filter::DECIMATION, Filter::MEDIAN, Filter::NONE, Filter::NONE, Filter::NONE};
     },
     2},
    // The reference picture's dark and bright pixels measure nothing, before the filters run.
    {"BrightnessBoundsThenMedian",
     [](node::StereoDepth& s) {
         s.initialConfig->postProcessing.brightnessFilter = {60, 200};
         s.initialConfig->setMedianFilter(params::MedianFilter::KERNEL_3X3);
     },
     1,
     true},
    // The presets a user gets by default: decimation 2, median 7, speckle, spatial and (DEFAULT) temporal.
    {"DefaultPreset", [](node::StereoDepth& s) { s.setDefaultProfilePreset(Preset::DEFAULT); }, 2},
    {"RoboticsPreset", [](node::StereoDepth& s) { s.setDefaultProfilePreset(Preset::ROBOTICS); }, 2},
};

class DeviceStereoPostProcessingCases : public DeviceStereoPostProcessing, public ::testing::WithParamInterface<Case> {};

TEST_P(DeviceStereoPostProcessingCases, OutputsMatchTheReferenceAndTheScene) {
    const Case& c = GetParam();
    PostProcessing post;
    std::vector<std::shared_ptr<ImgFrame>> outputs;
    std::vector<std::shared_ptr<ImgFrame>> inputs;
    std::vector<std::shared_ptr<ImgFrame>> pictures;
    for(int attempt = 1;; ++attempt) {
        open();
        c.configure(*filtered);
        post = filtered->initialConfig->postProcessing;
        start();
        try {
            for(int i = 0; i < Frames; ++i) {
                outputs.push_back(next<ImgFrame>(disparity));
                inputs.push_back(plainFrame(outputs.back()->getSequenceNum()));
                if(c.brightness) pictures.push_back(plainPicture(*inputs.back()));
            }
            break;
        } catch(const PairSkipped& e) {
            if(attempt == 3) FAIL() << e.what() << ", at each of " << attempt << " starts";
            outputs.clear();
            inputs.clear();
            pictures.clear();
            close();
        }
    }
    for(std::size_t i = 1; i < outputs.size(); ++i) {
        ASSERT_GT(outputs[i]->getSequenceNum(), outputs[i - 1]->getSequenceNum());
    }
    const std::uint32_t width = Width / c.factor;
    const std::uint32_t height = Height / c.factor;
    const Reference expected = reference(post, inputs, pictures, finerBits);
    ASSERT_EQ(expected.width, static_cast<int>(width)) << "the reference's size";
    ASSERT_EQ(expected.height, static_cast<int>(height));
    ASSERT_EQ(expected.pixels.size(), static_cast<std::size_t>(width) * height * Frames);
    bool changedAny = false;
    for(std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& frame = *outputs[i];
        SCOPED_TRACE("pair " + std::to_string(frame.getSequenceNum()));
        ASSERT_EQ(frame.getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(frame.getWidth(), width);
        ASSERT_EQ(frame.getHeight(), height);
        const auto got = pixelsOf(frame);
        const auto from = expected.pixels.begin() + static_cast<long>(i * got.size());
        const auto differing = std::inner_product(got.begin(), got.end(), from, 0L, std::plus<>(), [](std::uint16_t a, std::uint16_t b) { return a != b ? 1L : 0L; });
        EXPECT_EQ(differing, 0) << "pixels unlike the reference's, of " << got.size();
        changedAny = changedAny || got != pixelsOf(*inputs[i]);
        // The transformation says what the frame is: its size, and intrinsics scaled with it.
        EXPECT_EQ(frame.transformation.getSize(), std::make_pair(std::size_t{width}, std::size_t{height}));
        const auto k = frame.transformation.getIntrinsicMatrix();
        const auto plainK = inputs[i]->transformation.getIntrinsicMatrix();
        EXPECT_NEAR(k[0][0], plainK[0][0] / c.factor, 1e-3);
        EXPECT_NEAR(k[0][2], plainK[0][2] / c.factor, 1e-3);
    }
    // Filtering changed the picture, or the comparison would prove nothing (the temporal filter
    // takes its first frame as it is).
    EXPECT_TRUE(changedAny);

    // Depth and confidence come at the disparity's size, and the depth still shows the scene.
    for(int i = 0; i < Frames; ++i) {
        const auto depthFrame = next<ImgFrame>(depth);
        const auto confidenceFrame = next<ImgFrame>(confidence);
        SCOPED_TRACE("depth of pair " + std::to_string(depthFrame->getSequenceNum()));
        ASSERT_EQ(depthFrame->getWidth(), width);
        ASSERT_EQ(depthFrame->getHeight(), height);
        EXPECT_EQ(confidenceFrame->getWidth(), width);
        EXPECT_EQ(confidenceFrame->getHeight(), height);
        const auto scene = againstScene(*depthFrame, calibration);
        EXPECT_GT(scene.validShare, 0.5);
        EXPECT_LT(scene.medianRelativeError, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Configurations, DeviceStereoPostProcessingCases, ::testing::ValuesIn(Cases), [](const auto& info) { return std::string(info.param.name); });

// A configuration sent while the node runs: the next frames come decimated and filtered as it
// says; one the engine cannot run (a median of 4) is refused and the frames go on as before; a
// configuration without decimation brings the whole size back.
TEST_F(DeviceStereoPostProcessing, RuntimeConfigurationTakesEffect) {
    open();
    auto configs = filtered->inputConfig.createInputQueue();
    start();
    ASSERT_EQ(next<ImgFrame>(disparity)->getWidth(), static_cast<std::uint32_t>(Width));

    auto changed = std::make_shared<StereoDepthConfig>(*filtered->initialConfig);
    changed->setMedianFilter(params::MedianFilter::KERNEL_5X5);
    changed->postProcessing.decimationFilter = {2, Mode::NON_ZERO_MEDIAN};
    configs->send(changed);
    const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
    std::shared_ptr<ImgFrame> frame;
    do {
        frame = next<ImgFrame>(disparity);
    } while(frame->getWidth() == static_cast<std::uint32_t>(Width) && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(frame->getWidth(), static_cast<std::uint32_t>(Width / 2));
    ASSERT_EQ(frame->getHeight(), static_cast<std::uint32_t>(Height / 2));
    const Reference expected = reference(changed->postProcessing, {plainFrame(frame->getSequenceNum())});
    EXPECT_EQ(pixelsOf(*frame), expected.pixels);

    auto refused = std::make_shared<StereoDepthConfig>(*changed);
    refused->postProcessing.median = static_cast<params::MedianFilter>(4);
    refused->postProcessing.decimationFilter.decimationFactor = 4;
    configs->send(refused);
    auto back = std::make_shared<StereoDepthConfig>(*changed);
    back->postProcessing = PostProcessing{};
    configs->send(back);
    // Until the last configuration takes over, every frame is at the size of the one before it.
    do {
        frame = next<ImgFrame>(disparity);
        if(frame->getWidth() != static_cast<std::uint32_t>(Width)) {
            EXPECT_EQ(frame->getWidth(), static_cast<std::uint32_t>(Width / 2)) << "the refused settings ran";
        }
    } while(frame->getWidth() != static_cast<std::uint32_t>(Width) && std::chrono::steady_clock::now() < deadline + test::patience());
    ASSERT_EQ(frame->getWidth(), static_cast<std::uint32_t>(Width));
    EXPECT_EQ(pixelsOf(*frame), pixelsOf(*plainFrame(frame->getSequenceNum()))) << "no post-processing: the plain node's disparity";
}

}  // namespace
}  // namespace zel
