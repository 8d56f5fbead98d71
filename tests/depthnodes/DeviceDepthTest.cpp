// Stereo depth on the emulated device, end to end through a host pipeline: the emulated engine's
// depth against the scene's known geometry (a card 1 m and a wall 3 m away, both textured), and its
// disparity against OpenCV's cv::StereoSGBM on the very rectified pair the device sent. Also the
// device checks of the QEL4-only depth nodes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FrameCamera.hpp"
#include "PaintedPatches.hpp"
#include "scene/Scene.hpp"
#include "support/Median.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

namespace zel {
namespace {

using test::cameraOf;

const auto Deadline = 2 * zel::test::patience();
constexpr int Width = 640;
constexpr int Height = 400;

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(Deadline, timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

using test::median;

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

class DeviceDepth : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }

    void start(const char* platform = "QEL2") {
        test::EmulatorOptions options;
        options.description = {{"platform", platform}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }

    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

constexpr double baselineMm = 75.0;

// Pixels whose 7 x 7 neighbourhood changes along the rows, so that a horizontal shift of it can be
// told from another: only those can be placed by any matcher.
cv::Mat texturedMask(const cv::Mat& grey) {
    cv::Mat gradient, activity;
    cv::Sobel(grey, gradient, CV_32F, 1, 0, 3);
    cv::boxFilter(cv::abs(gradient), activity, CV_32F, cv::Size(7, 7));
    return activity > 8.0f;
}

double sceneTime(const ImgFrame& frame) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : 30.0);
}

TEST_F(DeviceDepth, DepthMatchesTheSceneAndDisparityMatchesSgbm) {
    start();
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    // Disparity at the left pixels, as cv::StereoSGBM gives it.
    stereo->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    auto depthQueue = stereo->depth.createOutputQueue(4, true);
    auto disparityQueue = stereo->disparity.createOutputQueue(4, true);
    auto leftQueue = stereo->rectifiedLeft.createOutputQueue(4, true);
    auto rightQueue = stereo->rectifiedRight.createOutputQueue(4, true);
    pipeline.start();
    const auto calibration = device->readCalibration();

    std::shared_ptr<ImgFrame> depth, disparity, rectifiedLeft, rectifiedRight;
    // The four outputs of one pair leave the device together; a later pair is taken if they do not match.
    for(int attempt = 0; attempt < 5; ++attempt) {
        rectifiedLeft = next<ImgFrame>(leftQueue);
        rectifiedRight = next<ImgFrame>(rightQueue);
        depth = next<ImgFrame>(depthQueue);
        disparity = next<ImgFrame>(disparityQueue);
        if(depth->getSequenceNum() == disparity->getSequenceNum() && depth->getSequenceNum() == rectifiedLeft->getSequenceNum()
           && rectifiedLeft->getSequenceNum() == rectifiedRight->getSequenceNum()) {
            break;
        }
    }
    pipeline.stop();
    ASSERT_EQ(depth->getSequenceNum(), rectifiedLeft->getSequenceNum());
    ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
    ASSERT_EQ(depth->getWidth(), static_cast<std::uint32_t>(Width));
    EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));

    // Against the scene. Textured pixels are those whose matching window is not one flat colour (the
    // card's checker cells are wider than the window); columns at the left edge have no partner
    // within the search range. Errors are compared as disparities: the scene is point-sampled, so a
    // texture shifted by 9.5 pixels shows as shifted by 9 or 10, and no matcher can do better.
    const auto camera = cameraOf(calibration, *depth);
    const double t = sceneTime(*depth);
    const cv::Mat depthMm = depth->getFrame();
    const cv::Mat textured = texturedMask(rectifiedLeft->getCvFrame());
    const double fxB = camera.fx * baselineMm;
    std::vector<double> disparityErrors;
    int considered = 0;
    int filled = 0;
    for(int v = 8; v < Height - 8; ++v) {
        for(int u = 100; u < Width - 8; ++u) {
            if(!textured.at<std::uint8_t>(v, u)) continue;
            ++considered;
            const std::uint16_t measured = depthMm.at<std::uint16_t>(v, u);
            if(measured == 0) continue;
            ++filled;
            disparityErrors.push_back(std::abs(fxB / measured - fxB / (emulator::Scene::depthAt(camera, t, u, v) * 1000.0)));
        }
    }
    ASSERT_GT(considered, 50000);
    // The default confidence threshold drops the ties at the columns where the point-sampled
    // texture's shift steps from one whole pixel to the next (about a tenth of the pixels).
    EXPECT_GT(static_cast<double>(filled) / considered, 0.8) << "fill rate on textured pixels";
    EXPECT_LT(median(disparityErrors), 0.5) << "median error as disparity, pixels";

    // Against cv::StereoSGBM on the same rectified pair.
    const cv::Mat leftGrey = rectifiedLeft->getCvFrame();
    const cv::Mat rightGrey = rectifiedRight->getCvFrame();
    ASSERT_EQ(leftGrey.type(), CV_8UC1);
    auto sgbm = cv::StereoSGBM::create(0, 96, 5);
    cv::Mat reference;
    sgbm->compute(leftGrey, rightGrey, reference);
    const cv::Mat ours = disparity->getFrame();
    ASSERT_EQ(disparity->getType(), ImgFrame::Type::RAW16) << "sub-pixel disparity by default";
    const double ourScale = 1.0 / 32.0;  // five fractional bits by default
    std::vector<double> differences;
    for(int v = 8; v < Height - 8; ++v) {
        for(int u = 100; u < Width - 8; ++u) {
            const std::int16_t theirs = reference.at<std::int16_t>(v, u);
            const std::uint16_t mine = ours.at<std::uint16_t>(v, u);
            if(theirs <= 0 || mine == 0) continue;
            differences.push_back(std::abs(mine * ourScale - theirs / 16.0));
        }
    }
    ASSERT_GT(differences.size(), 10000u);
    EXPECT_LT(median(differences), 0.5) << "median disparity difference to cv::StereoSGBM, pixels";
}

TEST_F(DeviceDepth, RightAlignedDepthIsSeenFromTheRightCamera) {
    start();
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    stereo->initialConfig->setDepthUnit(LengthUnit::CENTIMETER);
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    const auto calibration = device->readCalibration();
    pipeline.start();
    const auto depth = next<ImgFrame>(depthQueue);
    pipeline.stop();
    EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_C));
    const auto camera = cameraOf(calibration, *depth);
    const double t = sceneTime(*depth);
    const cv::Mat depthCm = depth->getFrame();
    const double fxB = camera.fx * baselineMm / 10.0;
    std::vector<double> errors;
    for(int v = 8; v < Height - 8; v += 3) {
        for(int u = 8; u < Width - 100; u += 3) {
            const std::uint16_t measured = depthCm.at<std::uint16_t>(v, u);
            if(measured != 0) errors.push_back(std::abs(fxB / measured - fxB / (emulator::Scene::depthAt(camera, t, u, v) * 100.0)));
        }
    }
    ASSERT_GT(errors.size(), 5000u);
    // Centimetres as the unit, and the depth seen from the right camera: both off would show here.
    EXPECT_LT(median(errors), 0.5);
}

TEST_F(DeviceDepth, BuildCreatesTheStereoCameras) {
    start();
    Pipeline pipeline(device);
    auto stereo = pipeline.create<node::StereoDepth>();
    EXPECT_EQ(stereo->build(true, node::StereoDepth::PresetMode::DEFAULT, {Width, Height}, 10.0f), stereo);
    EXPECT_EQ(pipeline.getAllNodes().size(), 5u) << "the node, its two children and two cameras";
    EXPECT_EQ(stereo->initialConfig->algorithmControl.subpixelFractionalBits, 3) << "the QEL2 preset";
    EXPECT_TRUE(stereo->left.isConnected());
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    pipeline.start();
    const auto depth = next<ImgFrame>(depthQueue);
    pipeline.stop();
    // The DEFAULT preset decimates by 2.
    EXPECT_EQ(depth->getWidth(), static_cast<std::uint32_t>(Width / 2));
    EXPECT_EQ(depth->getHeight(), static_cast<std::uint32_t>(Height / 2));
}

TEST_F(DeviceDepth, QelFourNodesRefuseOtherGenerations) {
    start("QEL2");
    auto neural = std::make_shared<node::NeuralDepth>();
    neural->setDevice(device);
    EXPECT_EQ(errorOf([&] { neural->buildInternal(); }), "NeuralDepth node is not supported on QEL2 devices.");
    auto gpu = std::make_shared<node::GPUStereo>();
    gpu->setDevice(device);
    EXPECT_EQ(errorOf([&] { gpu->buildInternal(); }), "GPUStereo node is only supported on QEL4 devices.");
    auto vpp = std::make_shared<node::Vpp>();
    vpp->setDevice(device);
    EXPECT_EQ(errorOf([&] { vpp->buildInternal(); }), "Vpp node is supported only on QEL4 devices.");
}

TEST_F(DeviceDepth, AVppCreatedThroughThePipelineIsRefusedOnQelTwoAndThree) {
    for(const char* platform : {"QEL2", "QEL3"}) {
        SCOPED_TRACE(platform);
        start(platform);
        {
            Pipeline pipeline(device);
            auto vpp = pipeline.create<node::Vpp>();
            EXPECT_EQ(errorOf([&] { pipeline.build(); }), "Vpp node is supported only on QEL4 devices.");
        }
        TearDown();
    }
}

TEST_F(DeviceDepth, NeuralDepthNeedsTheDevicesSupport) {
    start("QEL4");
    auto neural = std::make_shared<node::NeuralDepth>();
    neural->setDevice(device);
    EXPECT_EQ(errorOf([&] { neural->buildInternal(); }),
              "NeuralDepth node is not supported on the connected device - please update MarovanOS to 1.20.4 or higher.");
    auto stereo = std::make_shared<node::StereoDepth>(device);
    EXPECT_EQ(errorOf([&] { stereo->setOutputSize(640, 400); }), "StereoDepth | setOutputSize is not supported on QEL4 platform");
    EXPECT_FALSE(stereo->properties.outWidth);
}

// The QEL4 depth nodes end to end: neural depth at its model's input size (the rectification child
// scales the pair to it) and GPU stereo at the cameras' size, each against the scene seen from the
// rectified left camera, as disparities.
// Per valid pixel of a depth frame, how far its depth lies from the scene's at that pixel, as
// disparity in pixels; the columns at the left edge, which have no partner within the search
// range, left out.
std::vector<double> disparityErrors(const CalibrationHandler& calibration, ImgFrame& depth) {
    const auto camera = cameraOf(calibration, depth);
    const double t = sceneTime(depth);
    const cv::Mat depthMm = depth.getFrame();
    const double fxB = camera.fx * baselineMm;
    std::vector<double> errors;
    for(int v = 4; v < depthMm.rows - 4; v += 2) {
        for(int u = depthMm.cols / 6; u < depthMm.cols - 4; u += 2) {
            const std::uint16_t measured = depthMm.at<std::uint16_t>(v, u);
            if(measured != 0) errors.push_back(std::abs(fxB / measured - fxB / (emulator::Scene::depthAt(camera, t, u, v) * 1000.0)));
        }
    }
    return errors;
}

TEST_F(DeviceDepth, QelFourBackendsMatchTheScene) {
    struct Row {
        const char* why;
        std::optional<DeviceModelZoo> model;  // GPU stereo without
        int width;
        int height;
    };
    const Row rows[] = {
        {"neural depth, nano model", DeviceModelZoo::NEURAL_DEPTH_NANO, 384, 240},
        {"neural depth, small model", DeviceModelZoo::NEURAL_DEPTH_SMALL, 480, 300},
        {"GPU stereo at the cameras' size", std::nullopt, Width, Height},
    };
    for(const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // A stopped pipeline closes its device: a fresh emulated device per row.
        device.reset();
        emulator.reset();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}, {"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto* leftOut = left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        auto* rightOut = right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        std::vector<std::pair<const char*, std::shared_ptr<MessageQueue>>> others;
        std::shared_ptr<MessageQueue> depthQueue;
        if(row.model) {
            auto neural = pipeline.create<node::NeuralDepth>();
            neural->build(*leftOut, *rightOut, *row.model);
            depthQueue = neural->depth.createOutputQueue(4, false);
            others = {{"disparity", neural->disparity.createOutputQueue(4, false)},
                      {"edge", neural->edge.createOutputQueue(4, false)},
                      {"confidence", neural->confidence.createOutputQueue(4, false)}};
        } else {
            auto gpu = pipeline.create<node::GPUStereo>();
            gpu->build(*leftOut, *rightOut);
            depthQueue = gpu->depth.createOutputQueue(4, false);
            others = {{"disparity", gpu->disparity.createOutputQueue(4, false)}, {"confidenceMap", gpu->confidenceMap.createOutputQueue(4, false)}};
        }
        pipeline.start();
        const auto calibration = device->readCalibration();
        const auto depth = next<ImgFrame>(depthQueue);
        for(const auto& [name, queue] : others) {
            SCOPED_TRACE(name);
            const auto frame = next<ImgFrame>(queue);
            EXPECT_EQ(frame->getWidth(), static_cast<std::uint32_t>(row.width));
            EXPECT_EQ(frame->getHeight(), static_cast<std::uint32_t>(row.height));
        }
        pipeline.stop();
        ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(depth->getWidth(), static_cast<std::uint32_t>(row.width));
        ASSERT_EQ(depth->getHeight(), static_cast<std::uint32_t>(row.height));
        EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));

        const auto errors = disparityErrors(calibration, *depth);
        ASSERT_GT(errors.size(), static_cast<std::size_t>(row.width * row.height / 20));
        EXPECT_LT(median(errors), 0.5) << "median error as disparity, pixels";
    }
}

// The Depth group's neural depth slower than its cameras: the node drops frames on its two one-deep
// frame inputs, on its own for each, while the network's results come through a blocking input
// once per pair; it must go on sending depth of a left and a right frame of one capture. The
// cameras at 30 frames a second outrun the matcher at the 864x540 model's size; the card moves by
// several pixels from one capture to the next, so depth from frames of two captures misses the
// scene.
TEST_F(DeviceDepth, NeuralDepthSlowerThanItsCamerasKeepsSendingDepthOfOneCapture) {
    test::EmulatorOptions options;
    options.description = {{"platform", "QEL4"}, {"neuralDepth", true}, {"supportedModels", {7}}};
    emulator = std::make_unique<test::Emulator>(options);
    device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    constexpr int ModelWidth = 864;
    constexpr int ModelHeight = 540;
    auto depth = pipeline.create<node::Depth>();
    depth->build(node::Depth::Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_864X540, 30.0f, node::Depth::Size{ModelWidth, ModelHeight});
    auto depthQueue = depth->depth().createOutputQueue(2, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    std::vector<std::shared_ptr<ImgFrame>> depths;
    // A node that can stall does so after a few frames, at a moment the threads' timing decides:
    // enough frames that it does so in most runs.
    for(int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        depths.push_back(next<ImgFrame>(depthQueue));
    }
    pipeline.stop();
    for(std::size_t i = 1; i < depths.size(); ++i) EXPECT_GT(depths[i]->getSequenceNum(), depths[i - 1]->getSequenceNum()) << "frame " << i;
    for(const auto& frame : {depths[2], depths.back()}) {
        SCOPED_TRACE(frame->getSequenceNum());
        const auto errors = disparityErrors(calibration, *frame);
        ASSERT_GT(errors.size(), static_cast<std::size_t>(ModelWidth * ModelHeight / 20));
        EXPECT_LT(median(errors), 0.5) << "median error as disparity, pixels";
    }
}

// The pattern projector on QEL4, fed by stereo: with full blending every patch it paints into the
// left image reappears unchanged in the right image on the same rows, shifted by the scene's
// disparity there (the oracle is the scene seen from the rectified left camera).
TEST_F(DeviceDepth, VppPaintsMatchingPatchesAtTheScenesDisparity) {
    start("QEL4");
    Pipeline pipeline(device);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    // The projector reads a 16-bit disparity with 3 fractional bits, as neural depth gives it.
    stereo->setSubpixel(true);
    stereo->setSubpixelFractionalBits(3);
    auto vpp = pipeline.create<node::Vpp>();
    constexpr int Patch = 4;
    vpp->initialConfig->blending = 1.0f;
    vpp->initialConfig->maxPatchSize = Patch;
    vpp->build(stereo->rectifiedLeft, stereo->rectifiedRight, stereo->disparity, stereo->confidenceMap);
    auto leftQueue = vpp->leftOut.createOutputQueue(8, false);
    auto rightQueue = vpp->rightOut.createOutputQueue(8, false);
    auto originalQueue = stereo->rectifiedLeft.createOutputQueue(8, false);
    pipeline.start();
    const auto calibration = device->readCalibration();
    const auto painted = next<ImgFrame>(leftQueue);
    std::shared_ptr<ImgFrame> paintedRight, original;
    do paintedRight = next<ImgFrame>(rightQueue);
    while(paintedRight->getSequenceNum() < painted->getSequenceNum());
    do original = next<ImgFrame>(originalQueue);
    while(original->getSequenceNum() < painted->getSequenceNum());
    pipeline.stop();
    ASSERT_EQ(paintedRight->getSequenceNum(), painted->getSequenceNum());
    ASSERT_EQ(original->getSequenceNum(), painted->getSequenceNum());
    ASSERT_EQ(painted->getWidth(), static_cast<std::uint32_t>(Width));
    ASSERT_EQ(paintedRight->getHeight(), static_cast<std::uint32_t>(Height));

    const auto found = test::paintedPatchesAtSceneDisparity(painted->getCvFrame(), paintedRight->getCvFrame(), original->getCvFrame(), cameraOf(calibration, *painted),
                                                            sceneTime(*painted), baselineMm, Patch);
    ASSERT_GT(found.patches, 1000);
    EXPECT_GT(static_cast<double>(found.matched) / found.patches, 0.8) << found.matched << " of " << found.patches << " patches found at the scene's disparity";
}

}  // namespace
}  // namespace zel
