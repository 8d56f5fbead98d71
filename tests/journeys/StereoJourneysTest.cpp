// Stereo depth as users build it beyond the default: every output linked at once with blocking and
// non-blocking queues, sub-pixel, extended disparity and the left-right check together, depth
// aligned to the colour camera at sizes of the user's choosing, and a configuration changed while
// the pipeline runs. The oracle is the scene's geometry (emulator/scene/Scene.hpp: the card 1 m and
// the wall 3 m away), seen from the camera the calibration places where each frame says it looks from.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "depthnodes/FrameCamera.hpp"
#include "journeys/DepthResults.hpp"
#include "scene/Scene.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/QuietDevice.hpp"
#include "support/Emulator.hpp"
#include "support/Median.hpp"
#include "support/NodeWords.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/NeuralAssistedStereo.hpp"
#include "zelvio/pipeline/node/PointCloud.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();
constexpr std::uint32_t Width = 640;
constexpr std::uint32_t Height = 400;
constexpr double BaselineMm = 75.0;

double sceneTime(const ImgFrame& frame) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : 10.0);
}

// How a depth frame agrees with the scene seen from `camera`: the share of the pixels measured, and
// the median and the 90th percentile of |measured / true - 1| over the measured ones. Columns near
// the left edge of a left-aligned frame (the right edge of a right-aligned one) have no partner
// within the search range and are left out.
struct Agreement {
    double filled = 0.0;
    double medianError = 1.0;
    double p90Error = 1.0;
    std::size_t measured = 0;
};

Agreement agreement(ImgFrame& depth, const emulator::PinholeCamera& camera, double unitsPerMetre, int leftMargin, int rightMargin = 4) {
    const cv::Mat values = depth.getFrame();
    std::vector<double> errors;
    int considered = 0;
    const double t = sceneTime(depth);
    for(int v = 4; v < values.rows - 4; v += 2) {
        for(int u = leftMargin; u < values.cols - rightMargin; u += 2) {
            ++considered;
            const std::uint16_t measured = values.at<std::uint16_t>(v, u);
            if(measured == 0) continue;
            const double truth = emulator::Scene::depthAt(camera, t, u, v) * unitsPerMetre;
            errors.push_back(std::abs(measured / truth - 1.0));
        }
    }
    Agreement result;
    result.measured = errors.size();
    if(considered > 0) result.filled = static_cast<double>(errors.size()) / considered;
    if(!errors.empty()) {
        std::sort(errors.begin(), errors.end());
        result.medianError = errors[errors.size() / 2];
        result.p90Error = errors[errors.size() * 9 / 10];
    }
    return result;
}

// The left and right mono cameras at 640 x 400, 10 frames a second, linked to a new StereoDepth;
// the left camera in `left` when asked, for other outputs of its own.
std::shared_ptr<node::StereoDepth> stereoPairOn(Pipeline& pipeline, std::shared_ptr<node::Camera>* left = nullptr) {
    auto leftCamera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    leftCamera->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    if(left != nullptr) *left = leftCamera;
    return stereo;
}

class StereoJourneys : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = std::make_unique<test::Emulator>();
        openDevice();
        calibration = device->readCalibration();
    }
    // A pipeline's stop closes its device: each pipeline of a table opens the device anew.
    void openDevice() {
        // The emulated device serves one host at a time: the last connection ends first.
        device.reset();
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }

    std::shared_ptr<node::StereoDepth> stereoOn(Pipeline& pipeline) {
        return stereoPairOn(pipeline);
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    CalibrationHandler calibration;
};

// Every output the device makes for a pair, linked at once, under three queue policies. Each pair
// leaves the device on all seven outputs; the application reads them round by round and finds the
// outputs of one pair by sequence number. Sub-pixel (3 bits), extended disparity (twice the range)
// and the left-right check run together; the median filter is off so that the confidence threshold
// alone decides which pixels are measured.
TEST_F(StereoJourneys, EveryOutputLinkedAtOnceWithSubpixelExtendedAndLeftRightCheck) {
    struct Policy {
        const char* why;
        bool depthBlocking;
        bool othersBlocking;
    };
    const Policy policies[] = {
        {"every queue blocking: nothing may be dropped on the host", true, true},
        {"every queue non-blocking: the newest frames are kept", false, false},
        {"depth blocking, the rest non-blocking", true, false},
    };
    const char* names[] = {"depth", "disparity", "confidenceMap", "rectifiedLeft", "rectifiedRight", "syncedLeft", "syncedRight"};
    for(const auto& policy : policies) {
        SCOPED_TRACE(policy.why);
        openDevice();
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        stereo->setSubpixel(true);
        stereo->setSubpixelFractionalBits(3);
        stereo->setExtendedDisparity(true);
        stereo->setLeftRightCheck(true);
        stereo->initialConfig->setMedianFilter(StereoDepthConfig::MedianFilter::OFF);
        stereo->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
        const int threshold = stereo->initialConfig->costMatching.confidenceThreshold;
        Node::Output* outputs[] = {&stereo->depth,         &stereo->disparity,  &stereo->confidenceMap, &stereo->rectifiedLeft,
                                   &stereo->rectifiedRight, &stereo->syncedLeft, &stereo->syncedRight};
        std::vector<std::shared_ptr<MessageQueue>> queues;
        for(std::size_t i = 0; i < std::size(outputs); ++i) queues.push_back(outputs[i]->createOutputQueue(4, i == 0 ? policy.depthBlocking : policy.othersBlocking));
        pipeline.start();

        // Per output, the frames by sequence number; a pair is complete once every output has it.
        std::vector<std::map<std::int64_t, std::shared_ptr<ImgFrame>>> bySequence(queues.size());
        std::vector<std::shared_ptr<ImgFrame>> pair;
        int rounds = 0;
        while(pair.empty() && rounds++ < 12) {
            for(std::size_t i = 0; i < queues.size(); ++i) {
                auto frame = test::expectMessage<ImgFrame>(*queues[i], names[i]);
                bySequence[i][frame->getSequenceNum()] = frame;
            }
            for(const auto& [sequence, depth] : bySequence[0]) {
                const bool complete = std::all_of(bySequence.begin(), bySequence.end(), [&, s = sequence](const auto& frames) { return frames.count(s) != 0; });
                if(!complete) continue;
                for(const auto& frames : bySequence) pair.push_back(frames.at(sequence));
                break;
            }
        }
        pipeline.stop();
        ASSERT_EQ(pair.size(), queues.size()) << "no pair came out on all seven outputs in " << rounds << " rounds\n" << emulator->log();
        auto& depth = *pair[0];
        auto& disparity = *pair[1];
        auto& confidence = *pair[2];
        for(std::size_t i = 0; i < pair.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(pair[i]->getWidth(), Width);
            EXPECT_EQ(pair[i]->getHeight(), Height);
        }
        EXPECT_EQ(depth.getType(), ImgFrame::Type::RAW16);
        EXPECT_EQ(disparity.getType(), ImgFrame::Type::RAW16) << "sub-pixel disparity is 16 bits";
        EXPECT_EQ(confidence.getType(), ImgFrame::Type::RAW8);
        EXPECT_EQ(pair[3]->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));
        EXPECT_EQ(pair[4]->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_C));
        EXPECT_EQ(pair[5]->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_B));
        EXPECT_EQ(pair[6]->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_C));

        // Depth against the scene seen from the rectified left camera; extended disparity reaches the
        // near edge of the range (192 steps), so nothing near is lost.
        const auto camera = test::cameraOf(calibration, depth);
        const auto agreed = agreement(depth, camera, 1000.0, 200);
        EXPECT_GT(agreed.filled, 0.7) << "share of the pixels measured";
        EXPECT_LT(agreed.medianError, 0.01);
        EXPECT_LT(agreed.p90Error, 0.03);

        // Disparity and depth of one pair tell the same distance: depth = f B / (d / 8).
        const cv::Mat d = disparity.getFrame();
        const cv::Mat z = depth.getFrame();
        const cv::Mat c = confidence.getFrame();
        std::vector<double> products;
        int unconfidentMeasured = 0;
        for(int v = 0; v < d.rows; ++v) {
            for(int u = 0; u < d.cols; ++u) {
                const auto dv = d.at<std::uint16_t>(v, u);
                const auto zv = z.at<std::uint16_t>(v, u);
                if(c.at<std::uint8_t>(v, u) > threshold && zv != 0) ++unconfidentMeasured;
                if(dv != 0 && zv != 0) products.push_back(zv * (dv / 8.0) / (camera.fx * BaselineMm));
            }
        }
        ASSERT_GT(products.size(), 10000u);
        EXPECT_NEAR(test::median(products), 1.0, 0.01) << "depth x disparity / (f B): 3 fractional bits and millimetres";
        EXPECT_EQ(unconfidentMeasured, 0) << "pixels above the confidence threshold that still carry depth";

        // The synced frames are the cameras' own (unrectified) pictures of that capture.
        EXPECT_EQ(pair[5]->getSequenceNum(), pair[3]->getSequenceNum());
        EXPECT_EQ(pair[5]->getTimestampDevice(), pair[3]->getTimestampDevice());
    }
}

// Depth re-projected into the colour camera's view, at the size the user asks: through the output
// size setting, through frames of the colour camera linked to the alignment input, or at the
// default (the colour sensor's aspect at the depth's width). The depth frame says it is seen from
// CAM_A at that size, and the scene seen from CAM_A at that size agrees with it.
TEST_F(StereoJourneys, DepthAlignedToTheColourCameraAtTheUsersSize) {
    struct Case {
        const char* why;
        std::uint32_t outWidth, outHeight;  // setOutputSize; 0: not set
        std::uint32_t alignWidth, alignHeight;  // a CAM_A output linked to inputAlignTo; 0: none
        std::uint32_t width, height;  // the depth frame expected
    };
    const Case cases[] = {
        {"aligned to the socket alone: the sensor's 16:9 at the depth's width", 0, 0, 0, 0, 640, 360},
        {"an output size smaller than the pair's", 480, 270, 0, 0, 480, 270},
        {"an output size larger than the pair's", 960, 540, 0, 0, 960, 540},
        {"frames of the colour camera at 512 x 288 linked to the alignment input", 0, 0, 512, 288, 512, 288},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        openDevice();
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        stereo->setDepthAlign(CameraBoardSocket::CAM_A);
        if(c.outWidth != 0) stereo->setOutputSize(static_cast<int>(c.outWidth), static_cast<int>(c.outHeight));
        if(c.alignWidth != 0) {
            auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
            colour->requestOutput({c.alignWidth, c.alignHeight}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->link(stereo->inputAlignTo);
        }
        auto depthQueue = stereo->depth.createOutputQueue(4, false);
        pipeline.start();
        std::shared_ptr<ImgFrame> depth;
        try {
            depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
        } catch(const std::exception& e) {
            pipeline.stop();
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
            continue;
        }
        pipeline.stop();
        EXPECT_EQ(depth->getInstanceNum(), static_cast<std::uint32_t>(CameraBoardSocket::CAM_A));
        EXPECT_EQ(depth->getWidth(), c.width);
        EXPECT_EQ(depth->getHeight(), c.height);
        if(depth->getWidth() != c.width || depth->getHeight() != c.height) continue;
        // The frame states CAM_A's intrinsics scaled to its size.
        const auto stored = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_A, static_cast<int>(c.width), static_cast<int>(c.height));
        const auto stated = depth->transformation.getIntrinsicMatrix();
        EXPECT_NEAR(stated[0][0], stored[0][0], 0.01 * stored[0][0]);
        EXPECT_NEAR(stated[0][2], stored[0][2], 1.0);
        EXPECT_NEAR(stated[1][2], stored[1][2], 1.0);
        // Re-projection leaves holes beside the card's edges and at the sides the pair does not see.
        const auto view = emulator::cameraFromCalibration(calibration, CameraBoardSocket::CAM_A, static_cast<int>(c.width), static_cast<int>(c.height));
        const auto agreed = agreement(*depth, view, 1000.0, static_cast<int>(c.width) / 5);
        EXPECT_GT(agreed.filled, 0.6) << "share of the pixels measured";
        EXPECT_LT(agreed.medianError, 0.02);
    }
}

// The output size on depth seen from the matched (right) camera: the depth, disparity and confidence
// of a pair come at that size, scaled (after a centred crop to the size's aspect unless the aspect
// may change), and the depth frame states the rectified camera's intrinsics carried through that
// crop and scale, which the scene seen through them confirms.
TEST_F(StereoJourneys, OutputSizeScalesTheMatchedView) {
    struct Case {
        const char* why;
        std::uint32_t width, height;
        bool keepAspect;
        // The part of the 640 x 400 view that is scaled.
        int cropX, cropY, cropWidth, cropHeight;
    };
    const Case cases[] = {
        {"half the size, the same aspect", 320, 200, true, 0, 0, 640, 400},
        {"4:3 keeping the aspect: the centre 533 x 400 scaled", 400, 300, true, 53, 0, 533, 400},
        {"4:3 stretched", 400, 300, false, 0, 0, 640, 400},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        openDevice();
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        stereo->setOutputSize(static_cast<int>(c.width), static_cast<int>(c.height));
        stereo->setOutputKeepAspectRatio(c.keepAspect);
        auto depthQueue = stereo->depth.createOutputQueue(4, false);
        auto disparityQueue = stereo->disparity.createOutputQueue(4, false);
        auto confidenceQueue = stereo->confidenceMap.createOutputQueue(4, false);
        auto rectifiedQueue = stereo->rectifiedRight.createOutputQueue(4, false);
        pipeline.start();
        std::shared_ptr<ImgFrame> depth, disparity, confidence, rectified;
        try {
            depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
            disparity = test::expectMessage<ImgFrame>(*disparityQueue, "disparity");
            confidence = test::expectMessage<ImgFrame>(*confidenceQueue, "confidence");
            rectified = test::expectMessage<ImgFrame>(*rectifiedQueue, "rectified right");
        } catch(const std::exception& e) {
            pipeline.stop();
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
            continue;
        }
        pipeline.stop();
        for(const auto& frame : {depth, disparity, confidence}) {
            EXPECT_EQ(frame->getWidth(), c.width);
            EXPECT_EQ(frame->getHeight(), c.height);
        }
        EXPECT_EQ(rectified->getWidth(), Width) << "the rectified pair keeps its size";
        if(depth->getWidth() != c.width || depth->getHeight() != c.height) continue;
        const auto k = rectified->transformation.getIntrinsicMatrix();
        const double sx = static_cast<double>(c.width) / c.cropWidth, sy = static_cast<double>(c.height) / c.cropHeight;
        const auto stated = depth->transformation.getIntrinsicMatrix();
        EXPECT_NEAR(stated[0][0], k[0][0] * sx, 0.01 * k[0][0] * sx);
        EXPECT_NEAR(stated[1][1], k[1][1] * sy, 0.01 * k[1][1] * sy);
        EXPECT_NEAR(stated[0][2], (k[0][2] - c.cropX) * sx, 1.0);
        EXPECT_NEAR(stated[1][2], (k[1][2] - c.cropY) * sy, 1.0);
        const auto agreed = agreement(*depth, test::cameraOf(calibration, *depth), 1000.0, 4);
        EXPECT_GT(agreed.filled, 0.6) << "share of the pixels measured";
        EXPECT_LT(agreed.medianError, 0.02);
    }
}

// A configuration sent while the pipeline runs takes effect on a later pair and stays: here the
// depth unit goes from millimetres to centimetres, and the threshold filter then keeps the card only.
TEST_F(StereoJourneys, ConfigurationChangedWhileRunning) {
    Pipeline pipeline(device);
    auto stereo = stereoOn(pipeline);
    auto configQueue = stereo->inputConfig.createInputQueue();
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    auto configOut = stereo->outConfig.createOutputQueue(4, false);
    pipeline.start();
    const auto before = test::expectMessage<ImgFrame>(*depthQueue, "depth before the change");
    const auto camera = test::cameraOf(calibration, *before);
    EXPECT_LT(agreement(*before, camera, 1000.0, 100).medianError, 0.02) << "millimetres before";

    auto changed = std::make_shared<StereoDepthConfig>(*stereo->initialConfig);
    changed->setDepthUnit(LengthUnit::CENTIMETER);
    changed->postProcessing.thresholdFilter.minRange = 50;
    changed->postProcessing.thresholdFilter.maxRange = 200;
    configQueue->send(changed);
    // Pairs already on their way keep the old unit; the change shows within the deadline and stays.
    std::shared_ptr<ImgFrame> after;
    const bool changedInTime = test::waitUntil(
        [&] {
            after = test::expectMessage<ImgFrame>(*depthQueue, "depth after the change");
            return agreement(*after, camera, 100.0, 100).medianError < 0.05;
        },
        Deadline, std::chrono::milliseconds(0));
    ASSERT_TRUE(changedInTime) << "the depth unit did not change\n" << emulator->log();
    for(int i = 0; i < 3; ++i) {
        const auto later = test::expectMessage<ImgFrame>(*depthQueue, "later depth");
        const auto agreed = agreement(*later, camera, 100.0, 100);
        EXPECT_LT(agreed.medianError, 0.05) << "centimetres stay";
        // Only the card (1 m) lies within 0.5 m to 2 m; the wall (3 m) is cut.
        const cv::Mat values = later->getFrame();
        double maxValue = 0.0;
        cv::minMaxLoc(values, nullptr, &maxValue);
        EXPECT_LE(maxValue, 200.0);
        EXPECT_GT(agreed.measured, 1000u) << "the card stays";
    }
    // The node reports the configuration it now works with.
    const bool reported = test::waitUntil(
        [&] { return test::expectMessage<StereoDepthConfig>(*configOut, "outConfig")->algorithmControl.depthUnit == LengthUnit::CENTIMETER; }, Deadline,
        std::chrono::milliseconds(0));
    pipeline.stop();
    EXPECT_TRUE(reported) << "outConfig never showed the new unit";
}

// A configuration the device refuses, sent while the pipeline runs: it asks centimetres along with
// a spatial filter of more passes than the device makes. The device names the fault and keeps the
// whole configuration before it, so depth goes on in millimetres and outConfig reports that one.
TEST_F(StereoJourneys, ARefusedConfigurationChangesNothing) {
    Pipeline pipeline(device);
    auto stereo = stereoOn(pipeline);
    auto configQueue = stereo->inputConfig.createInputQueue();
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    auto configOut = stereo->outConfig.createOutputQueue(4, false);
    test::NodeWords words(*device, *stereo, "StereoDepth");
    pipeline.start();
    const auto before = test::expectMessage<ImgFrame>(*depthQueue, "depth before the change");
    const auto camera = test::cameraOf(calibration, *before);
    EXPECT_LT(agreement(*before, camera, 1000.0, 100).medianError, 0.02) << "millimetres before";

    auto refused = std::make_shared<StereoDepthConfig>(*stereo->initialConfig);
    refused->setDepthUnit(LengthUnit::CENTIMETER);
    refused->postProcessing.spatialFilter.enable = true;
    refused->postProcessing.spatialFilter.numIterations = 9;
    configQueue->send(refused);
    ASSERT_TRUE(words.said("Spatial filter numIterations must be at most 8, got 9")) << words.all();
    // Pairs matched once the refusal was said: the device takes a configuration before a pair.
    for(int i = 0; i < 4; ++i) {
        const auto later = test::expectMessage<ImgFrame>(*depthQueue, "depth after the refusal");
        EXPECT_LT(agreement(*later, camera, 1000.0, 100).medianError, 0.02) << "millimetres stay, frame " << later->getSequenceNum();
    }
    std::shared_ptr<StereoDepthConfig> reported;
    for(int i = 0; i < 4; ++i) reported = test::expectMessage<StereoDepthConfig>(*configOut, "outConfig");
    pipeline.stop();
    EXPECT_EQ(reported->algorithmControl.depthUnit, LengthUnit::MILLIMETER) << "outConfig reports the configuration in use";
    EXPECT_FALSE(reported->postProcessing.spatialFilter.enable);
}

// The fractional bits of a sub-pixel disparity: the device's engine has 3, 4 or 5. A configuration
// asking another count with sub-pixel on is refused in the device's words and the one before stays
// (disparity and depth of one pair keep telling the same distance in the bits before); without
// sub-pixel the count means nothing and is taken. Sent at start, the refused count leaves the
// device's default of 5 bits; sent while running, the user's 3 bits stay.
TEST_F(StereoJourneys, FractionalBitsOutsideThreeToFiveAreRefused) {
    // depth x (disparity / 2^bits) / (f B): 1 when the disparity has `bits` fractional bits.
    const auto agreeingBits = [&](std::shared_ptr<MessageQueue>& depthQueue, std::shared_ptr<MessageQueue>& disparityQueue) {
        // Depth and disparity of one pair, found by sequence number.
        std::map<std::int64_t, std::shared_ptr<ImgFrame>> depths, disparities;
        for(int round = 0; round < 12; ++round) {
            auto depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
            auto disparity = test::expectMessage<ImgFrame>(*disparityQueue, "disparity");
            depths[depth->getSequenceNum()] = depth;
            disparities[disparity->getSequenceNum()] = disparity;
            for(const auto& [sequence, z] : depths) {
                const auto d = disparities.find(sequence);
                if(d == disparities.end()) continue;
                const auto camera = test::cameraOf(calibration, *z);
                const cv::Mat dm = d->second->getFrame(), zm = z->getFrame();
                std::vector<double> products;
                for(int v = 0; v < dm.rows; ++v) {
                    for(int u = 0; u < dm.cols; ++u) {
                        const double dv = dm.depth() == CV_8U ? dm.at<std::uint8_t>(v, u) : dm.at<std::uint16_t>(v, u);
                        const auto zv = zm.at<std::uint16_t>(v, u);
                        if(dv != 0 && zv != 0) products.push_back(zv * dv / (camera.fx * BaselineMm));
                    }
                }
                if(products.size() < 1000) return -1;
                return static_cast<int>(std::lround(std::log2(test::median(products))));
            }
        }
        return -1;
    };
    struct Step {
        const char* why;
        bool subpixel;
        int bits;
        const char* said;  // the refusal, or null when taken
        int bitsAfter;     // the fractional bits of the disparity after it
    };
    struct Case {
        const char* why;
        int initialBits;
        const char* initialRefusal;
        int initialBitsAfter;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"7 bits at start: the default of 5 stays", 7, "subpixelFractionalBits must be 3, 4 or 5, got 7", 5, {}},
        {"3 bits at start, then counts sent while running", 3, nullptr, 3,
         {{"6 bits refused", true, 6, "subpixelFractionalBits must be 3, 4 or 5, got 6", 3},
          {"2 bits refused", true, 2, "subpixelFractionalBits must be 3, 4 or 5, got 2", 3},
          {"4 bits taken", true, 4, nullptr, 4},
          {"sub-pixel off with 9 bits: whole pixels", false, 9, nullptr, 0}}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        openDevice();
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        stereo->setSubpixel(true);
        stereo->setSubpixelFractionalBits(c.initialBits);
        stereo->initialConfig->setMedianFilter(StereoDepthConfig::MedianFilter::OFF);
        auto configQueue = stereo->inputConfig.createInputQueue();
        auto depthQueue = stereo->depth.createOutputQueue(4, false);
        auto disparityQueue = stereo->disparity.createOutputQueue(4, false);
        test::NodeWords words(*device, *stereo, "StereoDepth");
        try {
            pipeline.start();
            if(c.initialRefusal != nullptr) {
                EXPECT_TRUE(words.said(c.initialRefusal)) << words.all();
            }
            EXPECT_EQ(agreeingBits(depthQueue, disparityQueue), c.initialBitsAfter);
            for(const auto& step : c.steps) {
                SCOPED_TRACE(step.why);
                auto next = std::make_shared<StereoDepthConfig>(*stereo->initialConfig);
                next->setSubpixel(step.subpixel);
                next->setSubpixelFractionalBits(step.bits);
                configQueue->send(next);
                if(step.said != nullptr) {
                    EXPECT_TRUE(words.said(step.said)) << words.all();
                    EXPECT_EQ(agreeingBits(depthQueue, disparityQueue), step.bitsAfter);
                } else {
                    // Pairs on their way keep the bits before; the new ones show within the deadline.
                    EXPECT_TRUE(test::waitUntil([&] { return agreeingBits(depthQueue, disparityQueue) == step.bitsAfter; }, Deadline, std::chrono::milliseconds(0)));
                }
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
        EXPECT_EQ(words.count("must be 3, 4 or 5"), (c.initialRefusal != nullptr ? 1u : 0u) + (c.steps.empty() ? 0u : 2u)) << words.all();
    }
}

// A decimation no pair can take (1000 on 640 x 400 pairs) fails every pair alike: the device says
// so once, not once a pair, until the next configuration; one it can take (2) then gives depth of
// half the size, and the same fault sent again is said again, once.
TEST_F(StereoJourneys, APairsFaultIsSaidOnceUntilTheNextConfiguration) {
    const std::string fault = "Decimation factor 1000 does not fit a 640 x 400 frame";
    Pipeline pipeline(device);
    auto stereo = stereoOn(pipeline);
    stereo->initialConfig->postProcessing.decimationFilter.decimationFactor = 1000;
    auto configQueue = stereo->inputConfig.createInputQueue();
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    auto pairs = stereo->rectifiedLeft.createOutputQueue(16, true);
    test::NodeWords words(*device, *stereo, "StereoDepth");
    // The node sends a pair's rectified frames before it matches the pair: ten of them, nine pairs skipped.
    const auto pairsPass = [&](int count) {
        for(int i = 0; i < count; ++i) test::expectMessage<ImgFrame>(*pairs, "rectified left");
    };
    try {
        pipeline.start();
        pairsPass(10);
        ASSERT_TRUE(words.said(fault)) << words.all() << emulator->log();
        EXPECT_EQ(words.count(fault), 1u) << words.all();

        auto two = std::make_shared<StereoDepthConfig>(*stereo->initialConfig);
        two->postProcessing.decimationFilter.decimationFactor = 2;
        configQueue->send(two);
        const auto depth = test::expectMessage<ImgFrame>(*depthQueue, "depth decimated by 2");
        EXPECT_EQ(depth->getWidth(), Width / 2);
        EXPECT_EQ(depth->getHeight(), Height / 2);

        configQueue->send(std::make_shared<StereoDepthConfig>(*stereo->initialConfig));
        EXPECT_TRUE(test::waitUntil([&] { return words.count(fault) >= 2; }, Deadline)) << words.all();
        pairsPass(10);
        EXPECT_EQ(words.count(fault), 2u) << words.all();
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
}

// Whole-pixel disparity (sub-pixel off) through the spatial filter alone: its blends round half
// up, so on whole steps a pair of neighbours a step apart blends to the upper one, and the row's
// pass carries it on to every pixel after. The depth must stay where the scene puts the card and
// the wall, rounded to the nearest whole disparity: the median error within half a step at the
// wall's 3 m (plus a tenth for the matcher), as without the filter.
TEST_F(StereoJourneys, WholePixelDisparityThroughTheSpatialFilterStaysAtTheScenesDistance) {
    const double focal = calibration.getCameraIntrinsics(CameraBoardSocket::CAM_B, static_cast<int>(Width), static_cast<int>(Height))[0][0];
    const double halfStep = 0.5 * 3000.0 / (focal * BaselineMm);
    for(const bool spatial : {false, true}) {
        SCOPED_TRACE(spatial ? "the spatial filter on" : "no filter");
        openDevice();
        Pipeline pipeline(device);
        auto stereo = stereoOn(pipeline);
        stereo->setSubpixel(false);
        stereo->initialConfig->postProcessing.spatialFilter = {spatial, 2, 0.5f, 3, 1};
        auto depthQueue = stereo->depth.createOutputQueue(4, false);
        pipeline.start();
        for(int i = 0; i < 3; ++i) {
            const auto depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
            const auto agreed = agreement(*depth, test::cameraOf(calibration, *depth), 1000.0, 100);
            EXPECT_LT(agreed.medianError, 1.1 * halfStep) << "frame " << depth->getSequenceNum() << ", " << agreed.measured << " pixels measured";
        }
        pipeline.stop();
    }
}

// ---- the Depth group and the neural-assisted stereo group, as a newcomer builds them ----

using node::Depth;
using Algorithm = Depth::Algorithm;
using Preset = node::StereoDepth::PresetMode;

// The emulated devices the depth journeys run on, by the name the tables use.
nlohmann::json depthDevice(const std::string& name) {
    if(name == "QEL4 neural") return {{"platform", "QEL4"}, {"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
    if(name == "QEL2 ToF") {
        return {{"cameras",
                 {test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 640, 480),
                  test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
                  test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)}}};
    }
    return {{"platform", name}};
}

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

struct GroupCase;

// The Depth group's devices, one at a time, each with the calibration it holds.
class DepthGroupJourneys : public test::OnEmulatedDevices {
   protected:
    void use(const std::string& name) {
        OnEmulatedDevices::use(name, depthDevice(name));
        if(HasFatalFailure()) return;
        calibration = device->readCalibration();
    }
    // One case of the Depth group's tables.
    void runGroupCase(const GroupCase& c);

    CalibrationHandler calibration;
};

// What one depth frame stream must show: its size, the camera it is seen from (its instance), the
// rate its captures were taken at, and the scene's depth through the intrinsics it states.
struct ExpectedDepth {
    std::uint32_t width, height;
    CameraBoardSocket seenFrom;
    float fps;
};

// Two depth frames: each RAW16 of the expected size and instance, stating the
// calibration's intrinsics of its camera at its size, and agreeing with the scene seen through them;
// the captures a rate apart (frames may be dropped on a busy machine, so the rate is taken over the
// sequence numbers the frames carry).
void expectDepthFrames(MessageQueue& queue, const ExpectedDepth& expected, const CalibrationHandler& calibration) {
    std::vector<std::shared_ptr<ImgFrame>> frames;
    for(int i = 0; i < 2; ++i) frames.push_back(test::expectMessage<ImgFrame>(queue, "depth"));
    for(const auto& frame : frames) {
        ASSERT_EQ(frame->getType(), ImgFrame::Type::RAW16);
        ASSERT_EQ(frame->getWidth(), expected.width);
        ASSERT_EQ(frame->getHeight(), expected.height);
        EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(expected.seenFrom));
    }
    auto& depth = *frames.back();
    const auto stored = calibration.getCameraIntrinsics(expected.seenFrom, static_cast<int>(expected.width), static_cast<int>(expected.height));
    const auto stated = depth.transformation.getIntrinsicMatrix();
    EXPECT_NEAR(stated[0][0], stored[0][0], 0.03 * stored[0][0]) << "focal length stated for the frame's size";
    EXPECT_NEAR(stated[1][1], stored[1][1], 0.03 * stored[1][1]);
    const auto agreed = agreement(depth, test::cameraOf(calibration, depth), 1000.0, static_cast<int>(expected.width) / 6, static_cast<int>(expected.width) / 6);
    EXPECT_GT(agreed.filled, 0.5) << "share of the pixels measured";
    EXPECT_LT(agreed.medianError, 0.03) << "median of |measured / scene - 1|";

    const auto& first = *frames.front();
    const auto captures = depth.getSequenceNum() - first.getSequenceNum();
    ASSERT_GT(captures, 0) << "two depth frames of one capture";
    const double period = std::chrono::duration<double>(depth.getTimestampDevice() - first.getTimestampDevice()).count() / static_cast<double>(captures);
    EXPECT_NEAR(1.0 / period, expected.fps, 0.1 * expected.fps) << "captures per second";
}

// A Depth group case: the device, the settings a user makes (none: the group on its defaults), and
// either the algorithm, configuration and depth it must come to, with the line it logs and the
// cameras the pipeline then holds, or the error its wiring must give.
struct GroupCase {
    const char* why;
    const char* device;
    void (*configure)(Depth& depth, Pipeline& pipeline);
    const char* algorithm;
    const char* config;
    ExpectedDepth expected;
    std::string error;
    std::string logged = "";
    std::size_t cameras = 2;
    bool pipelineFindsTheDevice = false;  // Pipeline() opening the device itself, as a first program does
};

constexpr Depth::Size Vga(640, 400);

void noSettings(Depth&, Pipeline&) {}

// The depth aligned to the colour camera's frames (16:9 at 640 x 360), the pair at 640 x 400, 20 fps.
void alignedToColour(Depth& depth, Pipeline& pipeline) {
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    depth.build(Algorithm::AUTO, 20.0f, Vga);
    depth.setAlignTo(*colour->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 20.0f));
}

// The application's own cameras of the pair, each with an output of 640 x 400 at 10 fps that it reads.
void camerasOfTheUsers(Depth&, Pipeline& pipeline) {
    for(const auto socket : {CameraBoardSocket::CAM_B, CameraBoardSocket::CAM_C}) {
        pipeline.create<node::Camera>()->build(socket)->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(2, false);
    }
}

// The same with the right camera's output at the sensor's 1280 x 800: the pair has no common size.
void camerasOfTheUsersOfTwoSizes(Depth&, Pipeline& pipeline) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(2, false);
    right->requestOutput({1280, 800}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(2, false);
}

const GroupCase qel2Defaults[] = {
    {"QEL2 on its defaults: stereo at the sensors' full size, 30 fps, the fast preset", "QEL2", noSettings, "STEREO", "FAST_ACCURACY",
     {1280, 800, CameraBoardSocket::CAM_C, 30.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_ACCURACY, fps=30.0, resolution=1280x800"},
    {"QEL2 in a pipeline that opens the device itself", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::AUTO, 10.0f, Vga); }, "STEREO", "DEFAULT",
     {320, 200, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=DEFAULT, fps=10.0, resolution=640x400", 2, true},
};

const GroupCase qel2Rates[] = {
    {"QEL2 at 10 fps: the dense preset, which decimates by two", "QEL2", [](Depth& d, Pipeline&) { d.build(10.0f); }, "STEREO", "DEFAULT",
     {640, 400, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=DEFAULT, fps=10.0, resolution=1280x800"},
    {"QEL2 with a rate of 0: no rate of its own", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::AUTO, 0.0f, Vga); }, "STEREO", "FAST_ACCURACY",
     {640, 400, CameraBoardSocket::CAM_C, 30.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_ACCURACY, fps=30.0, resolution=640x400"},
    {"QEL2 at a size and rate of the user's", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::AUTO, 20.0f, Vga); }, "STEREO", "FAST_ACCURACY",
     {640, 400, CameraBoardSocket::CAM_C, 20.0f}, ""},
};

const GroupCase qel2Settings[] = {
    {"QEL2 with a pinned preset (it decimates by two)", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::STEREO, Preset::HIGH_DETAIL, 10.0f, Vga); },
     "STEREO", "HIGH_DETAIL", {320, 200, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=HIGH_DETAIL, fps=10.0, resolution=640x400"},
    {"QEL2 aligned to the colour camera: the stereo node aligns it", "QEL2", alignedToColour, "STEREO", "FAST_ACCURACY",
     {640, 360, CameraBoardSocket::CAM_A, 20.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_ACCURACY, fps=20.0, resolution=640x400", 3},
    {"QEL2 with cameras of the user's: reused at their size and rate (the dense preset for 10 fps)", "QEL2", camerasOfTheUsers, "STEREO", "DEFAULT",
     {320, 200, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=DEFAULT, fps=10.0, resolution=640x400"},
    {"QEL2 with cameras of the user's of two sizes: full-resolution outputs at their rate", "QEL2", camerasOfTheUsersOfTwoSizes, "STEREO", "DEFAULT",
     {640, 400, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=DEFAULT, fps=10.0, resolution=1280x800"},
};

const GroupCase qel2ToF[] = {
    {"QEL2 with a time-of-flight camera on its defaults: the ToF camera's depth", "QEL2 ToF", noSettings, "TOF", "none", {640, 480, CameraBoardSocket::CAM_A, 30.0f}, "",
     "Depth wired: algorithm=TOF, config=none, fps=30.0, resolution=sensor-native", 0},
    {"time of flight aligned to the left camera: through an alignment node on the host", "QEL2 ToF",
     [](Depth& d, Pipeline& p) {
         auto left = p.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
         d.setAlignTo(*left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 30.0f));
     },
     "TOF", "none", {640, 400, CameraBoardSocket::CAM_B, 30.0f}, "", "Depth wired: algorithm=TOF, config=none, fps=30.0, resolution=sensor-native", 1},
};

const GroupCase qel2Refusals[] = {
    {"QEL2 has no neural depth", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL, 10.0f); }, "", "", {}, "Depth algorithm NEURAL is not supported on this device."},
    {"a stereo width that is not a multiple of 16", "QEL2", [](Depth& d, Pipeline&) { d.build(Algorithm::STEREO, 10.0f, Depth::Size(1000, 600)); }, "", "", {},
     "Depth: StereoDepth requires width to be a multiple of 16 (requested 1000x600)."},
};

const GroupCase qel3Cases[] = {
    {"QEL3 on its defaults: the stereo presets are made for QEL2 and QEL4 alone", "QEL3", noSettings, "", "", {}, "Unsupported platform: QEL3"},
    {"QEL3 with a pinned preset", "QEL3", [](Depth& d, Pipeline&) { d.build(Algorithm::STEREO, Preset::DEFAULT, 10.0f, Vga); }, "", "", {}, "Unsupported platform: QEL3"},
    {"QEL3 has no GPU stereo", "QEL3", [](Depth& d, Pipeline&) { d.build(Algorithm::GPU_STEREO, 10.0f); }, "", "", {},
     "Depth algorithm GPU_STEREO is not supported on this device."},
};

const GroupCase qel4Defaults[] = {
    {"QEL4 without neural support on its defaults: the profile table's fast stereo row", "QEL4", noSettings, "STEREO", "FAST_ACCURACY",
     {1280, 800, CameraBoardSocket::CAM_C, 30.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_ACCURACY, fps=30.0, resolution=1280x800"},
    {"QEL4 at 10 fps: the dense preset, which keeps the size there", "QEL4", [](Depth& d, Pipeline&) { d.build(10.0f); }, "STEREO", "DEFAULT",
     {1280, 800, CameraBoardSocket::CAM_C, 10.0f}, ""},
};

const GroupCase qel4Settings[] = {
    {"QEL4 aligned to the colour camera: through an alignment node on the device", "QEL4", alignedToColour, "STEREO", "FAST_ACCURACY",
     {640, 360, CameraBoardSocket::CAM_A, 20.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_ACCURACY, fps=20.0, resolution=640x400", 3},
    {"QEL4 with a preset pinned through the setters", "QEL4",
     [](Depth& d, Pipeline&) {
         d.build(Algorithm::AUTO, 10.0f, Vga);
         d.setAlgorithm(Algorithm::STEREO);
         d.setConfig(Preset::FAST_DENSITY);
     },
     "STEREO", "FAST_DENSITY", {640, 400, CameraBoardSocket::CAM_C, 10.0f}, "", "Depth wired: algorithm=STEREO, config=FAST_DENSITY, fps=10.0, resolution=640x400"},
    {"QEL4 without neural support has no assisted stereo", "QEL4", [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL_ASSISTED_STEREO, 10.0f); }, "", "", {},
     "Depth algorithm NEURAL_ASSISTED_STEREO is not supported on this device."},
};

const GroupCase qel4ZooDefaults[] = {
    {"QEL4 with the model zoo on its defaults: neural-assisted stereo at 1280 x 800", "QEL4 neural", noSettings, "NEURAL_ASSISTED_STEREO", "none",
     {1280, 800, CameraBoardSocket::CAM_C, 30.0f}, "", "Depth wired: algorithm=NEURAL_ASSISTED_STEREO, config=none, fps=30.0, resolution=1280x800"},
};

const GroupCase qel4ZooAssistedSettings[] = {
    {"neural-assisted stereo at a size and rate of the user's", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL_ASSISTED_STEREO, 10.0f, Vga); }, "NEURAL_ASSISTED_STEREO", "none", {640, 400, CameraBoardSocket::CAM_C, 10.0f},
     ""},
    {"neural-assisted stereo in a pipeline that opens the device itself", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL_ASSISTED_STEREO, 10.0f, Vga); }, "NEURAL_ASSISTED_STEREO", "none", {640, 400, CameraBoardSocket::CAM_C, 10.0f},
     "", "Depth wired: algorithm=NEURAL_ASSISTED_STEREO, config=none, fps=10.0, resolution=640x400", 2, true},
    {"neural-assisted stereo aligned to the colour camera", "QEL4 neural",
     [](Depth& d, Pipeline& p) {
         alignedToColour(d, p);
         d.build(Algorithm::NEURAL_ASSISTED_STEREO, 20.0f, Vga);
     },
     "NEURAL_ASSISTED_STEREO", "none", {640, 360, CameraBoardSocket::CAM_A, 20.0f}, "",
     "Depth wired: algorithm=NEURAL_ASSISTED_STEREO, config=none, fps=20.0, resolution=640x400", 3},
};

const GroupCase qel4ZooNeural[] = {
    {"neural depth at 10 fps: the largest model that fits the sensors at that rate", "QEL4 neural", [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL, 10.0f); },
     "NEURAL", "NEURAL_DEPTH_1056X660", {1056, 660, CameraBoardSocket::CAM_B, 10.0f}, "", "Depth wired: algorithm=NEURAL, config=NEURAL_DEPTH_1056X660, fps=10.0, resolution=1056x660"},
    {"neural depth with a pinned model", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_NANO, 10.0f, std::nullopt); }, "NEURAL", "NEURAL_DEPTH_NANO",
     {384, 240, CameraBoardSocket::CAM_B, 10.0f}, ""},
    {"neural depth aligned to the colour camera", "QEL4 neural",
     [](Depth& d, Pipeline& p) {
         alignedToColour(d, p);
         d.build(Algorithm::NEURAL, DeviceModelZoo::NEURAL_DEPTH_NANO, 20.0f, std::nullopt);
     },
     "NEURAL", "NEURAL_DEPTH_NANO", {640, 360, CameraBoardSocket::CAM_A, 20.0f}, "", "Depth wired: algorithm=NEURAL, config=NEURAL_DEPTH_NANO, fps=20.0, resolution=384x240", 3},
    {"neural depth on its own defaults: no model fits the sensors at 30 fps, so the medium one", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.setAlgorithm(Algorithm::NEURAL); }, "NEURAL", "NEURAL_DEPTH_MEDIUM", {576, 360, CameraBoardSocket::CAM_B, 30.0f}, "",
     "Depth wired: algorithm=NEURAL, config=NEURAL_DEPTH_MEDIUM, fps=30.0, resolution=576x360"},
    {"GPU stereo at a size and rate of the user's", "QEL4 neural", [](Depth& d, Pipeline&) { d.build(Algorithm::GPU_STEREO, 10.0f, Vga); }, "GPU_STEREO", "none",
     {640, 400, CameraBoardSocket::CAM_B, 10.0f}, "", "Depth wired: algorithm=GPU_STEREO, config=none, fps=10.0, resolution=640x400"},
};

const GroupCase qel4ZooRefusals[] = {
    {"a configuration pinned on AUTO", "QEL4 neural", [](Depth& d, Pipeline&) { d.setConfig(Preset::DEFAULT); }, "", "", {},
     "Depth: a config can only be pinned together with a concrete algorithm (not AUTO)."},
    {"a model pinned on stereo", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.build(Algorithm::STEREO, DeviceModelZoo::NEURAL_DEPTH_NANO, 10.0f, std::nullopt); }, "", "", {},
     "Depth config for STEREO must be a StereoDepth::PresetMode."},
    {"a preset pinned on assisted stereo", "QEL4 neural",
     [](Depth& d, Pipeline&) { d.build(Algorithm::NEURAL_ASSISTED_STEREO, Preset::DEFAULT, 10.0f, std::nullopt); }, "", "", {},
     "Depth config for NEURAL_ASSISTED_STEREO must be empty (std::monostate)."},
    {"a size and rate no algorithm serves", "QEL4 neural", [](Depth& d, Pipeline&) { d.build(Algorithm::AUTO, 60.0f, Depth::Size(1920, 1080)); }, "", "", {},
     "Depth: no available algorithm can serve the requested resolution 1920x1080 at 60 FPS."},
    {"GPU stereo beyond its largest profile", "QEL4 neural", [](Depth& d, Pipeline&) { d.build(Algorithm::GPU_STEREO, 5.0f, Depth::Size(3008, 2000)); }, "", "", {},
     "Depth: resolution exceeds the maximum supported by the requested algorithm (largest profile: 2592x1944)."},
};

// The group with its logger in reach, to read the line it logs when wired.
class ObservedDepth final : public Depth {
   public:
    using Depth::logger;
};

void DepthGroupJourneys::runGroupCase(const GroupCase& c) {
    {
        SCOPED_TRACE(c.why);
        use(c.device);
        if(::testing::Test::HasFatalFailure()) return;
        if(c.pipelineFindsTheDevice) device.reset();  // the emulated device serves one host at a time
        Pipeline pipeline = c.pipelineFindsTheDevice ? Pipeline() : Pipeline(device);
        auto depth = pipeline.create<ObservedDepth>();
        c.configure(*depth, pipeline);
        std::ostringstream log;
        depth->logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        depth->logger->set_level(spdlog::level::info);
        Node::Output* out = nullptr;
        const std::string error = errorOf([&] { out = &depth->depth(); });
        EXPECT_EQ(error, c.error);
        if(!c.error.empty()) {
            EXPECT_FALSE(depth->wired);
            return;
        }
        if(!out) return;
        EXPECT_STREQ(Depth::algorithmName(depth->resolvedAlgorithm), c.algorithm);
        EXPECT_EQ(Depth::configToString(depth->resolvedConfig), c.config);
        if(c.configure == noSettings) {
            EXPECT_EQ(depth->resolvedAlgorithm, Depth::getDefaultAlgorithm(pipeline.getDefaultDevice())) << "the default the device reports";
        }
        if(!c.logged.empty()) {
            // The node's logger writes from a thread of its own.
            depth->logger->flush();
            EXPECT_TRUE(test::waitUntil([&] { return log.str().find(c.logged) != std::string::npos; })) << log.str();
        }
        const auto nodes = pipeline.getAllNodes();
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return std::string(n->getName()) == "Camera"; })), c.cameras)
            << "cameras in the pipeline";
        auto depthQueue = out->createOutputQueue(4, false);
        auto confidenceQueue = depth->confidence().createOutputQueue(4, false);
        try {
            pipeline.start();
            expectDepthFrames(*depthQueue, c.expected, calibration);
            const auto confidence = test::expectMessage<ImgFrame>(*confidenceQueue, "confidence");
            // Confidence is never aligned: it stays at the backend's size.
            if(depth->alignTo == nullptr) {
                EXPECT_EQ(confidence->getWidth(), c.expected.width);
                EXPECT_EQ(confidence->getHeight(), c.expected.height);
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// The tables by device, a few pipelines each.
TEST_F(DepthGroupJourneys, OnQel2OnItsDefaults) {
    for(const auto& c : qel2Defaults) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel2AtTheUsersRates) {
    for(const auto& c : qel2Rates) runGroupCase(c);
    for(const auto& c : qel2Refusals) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel2WithTheUsersSettings) {
    for(const auto& c : qel2Settings) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel2WithATimeOfFlightCamera) {
    for(const auto& c : qel2ToF) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel3) {
    for(const auto& c : qel3Cases) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel4WithoutNeuralSupportOnItsDefaults) {
    for(const auto& c : qel4Defaults) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel4WithoutNeuralSupportWithTheUsersSettings) {
    for(const auto& c : qel4Settings) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel4WithTheModelZooOnItsDefaults) {
    for(const auto& c : qel4ZooDefaults) runGroupCase(c);
    for(const auto& c : qel4ZooRefusals) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel4WithTheModelZooAssistedStereoAtTheUsersSettings) {
    for(const auto& c : qel4ZooAssistedSettings) runGroupCase(c);
}

TEST_F(DepthGroupJourneys, OnQel4WithTheModelZooNeuralAndGpuDepth) {
    for(const auto& c : qel4ZooNeural) runGroupCase(c);
}

// The neural-assisted stereo group built by hand on the pair at 640 x 400, 10 fps: refused on the
// generations before QEL4 with its own text, and on a QEL4 device without neural depth with the
// neural child's; on QEL4 its depth, disparity and confidence come at the pair's size, the depth at
// the scene's distances, whether the group rectifies the pair itself or is given the pair
// rectified, and a stereo configuration sent through the group's input while it runs takes effect.
TEST_F(DepthGroupJourneys, NeuralAssistedStereoByHand) {
    const std::pair<const char*, const char*> refusals[] = {
        {"QEL2", "NeuralAssistedStereo node is not supported on QEL2 devices."},
        {"QEL3", "NeuralAssistedStereo node is not supported on QEL2 devices."},
        {"QEL4", "NeuralDepth node is not supported on the connected device - please update MarovanOS to 1.20.4 or higher."},
    };
    for(const auto& [refusing, text] : refusals) {
        SCOPED_TRACE(refusing);
        use(refusing);
        Pipeline pipeline(device);
        EXPECT_EQ(errorOf([&, d = device] { pipeline.create<node::NeuralAssistedStereo>(d); }), text);
    }
    for(const bool rectifyInput : {true, false}) {
        SCOPED_TRACE(rectifyInput ? "the group rectifies the pair" : "the pair comes rectified");
        use("QEL4 neural");
        Pipeline pipeline(device);
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        Node::Output* leftOut = left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        Node::Output* rightOut = right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        if(!rectifyInput) {
            auto rectification = pipeline.create<node::Rectification>();
            leftOut->link(rectification->input1);
            rightOut->link(rectification->input2);
            leftOut = &rectification->output1;
            rightOut = &rectification->output2;
        }
        auto group = pipeline.create<node::NeuralAssistedStereo>(device);
        group->build(*leftOut, *rightOut, DeviceModelZoo::NEURAL_DEPTH_NANO, rectifyInput);
        auto depthQueue = group->depth.createOutputQueue(4, false);
        auto disparityQueue = group->disparity.createOutputQueue(4, false);
        auto confidenceQueue = group->stereoDepth->confidenceMap.createOutputQueue(4, false);
        auto configQueue = group->inputStereoConfig.createInputQueue();
        try {
            pipeline.start();
            expectDepthFrames(*depthQueue, {Width, Height, CameraBoardSocket::CAM_C, 10.0f}, calibration);
            for(auto* queue : {disparityQueue.get(), confidenceQueue.get()}) {
                const auto frame = test::expectMessage<ImgFrame>(*queue, "disparity or confidence");
                EXPECT_EQ(frame->getWidth(), Width);
                EXPECT_EQ(frame->getHeight(), Height);
            }
            // Centimetres from a later pair on: the group's starting settings otherwise kept.
            auto changed = std::make_shared<StereoDepthConfig>(*group->stereoDepth->initialConfig);
            changed->setDepthUnit(LengthUnit::CENTIMETER);
            configQueue->send(changed);
            const bool inCentimetres = test::waitUntil(
                [&] {
                    auto later = test::expectMessage<ImgFrame>(*depthQueue, "depth after the change");
                    return agreement(*later, test::cameraOf(calibration, *later), 100.0, Width / 6, Width / 6).medianError < 0.05;
                },
                Deadline, std::chrono::milliseconds(0));
            EXPECT_TRUE(inCentimetres) << "the depth unit sent to the group's stereo input did not take effect";
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// ---- stereo depth off its defaults, into the nodes users feed it ----

struct StereoFeedCase {
    const char* why;
    const char* device;  // QEL4 sets no output size of stereo depth: those cases run on QEL3
    void (*configure)(node::StereoDepth& stereo);
    std::uint32_t width, height;  // of the depth frames
    CameraBoardSocket alignTo;    // the camera whose frames ImageAlign takes the depth to; not its own
};

const StereoFeedCase StereoFeedCases[] = {
    {"the HIGH_DETAIL preset", "QEL4", [](node::StereoDepth& s) { s.setDefaultProfilePreset(Preset::HIGH_DETAIL); }, Width, Height, CameraBoardSocket::CAM_A},
    {"the ROBOTICS preset, aligned to the colour camera", "QEL4",
     [](node::StereoDepth& s) {
         s.setDefaultProfilePreset(Preset::ROBOTICS);
         s.setDepthAlign(CameraBoardSocket::CAM_A);
     },
     Width, 360, CameraBoardSocket::CAM_B},
    {"aligned to the left camera", "QEL4", [](node::StereoDepth& s) { s.setDepthAlign(CameraBoardSocket::CAM_B); }, Width, Height, CameraBoardSocket::CAM_A},
    {"aligned to the colour camera at 480 x 270", "QEL3",
     [](node::StereoDepth& s) {
         s.setDepthAlign(CameraBoardSocket::CAM_A);
         s.setOutputSize(480, 270);
     },
     480, 270, CameraBoardSocket::CAM_B},
    {"the matched view scaled to 320 x 200", "QEL3", [](node::StereoDepth& s) { s.setOutputSize(320, 200); }, 320, 200, CameraBoardSocket::CAM_A},
};

// Stereo depth of a preset, an alignment or an output size of the user's, fed to ImageAlign (into
// the view of another camera), PointCloud and SpatialLocationCalculator, one of each
// on the host and one on the device, on the same frames. The device runs the host's engines, so each
// pair gives the same result for a frame; and each result holds against its own oracle: the scene
// seen from that camera, the back-projection of the depth through the intrinsics and pose it
// states, and the scene's depth in the middle of the depth's view.
TEST_F(DepthGroupJourneys, StereoDepthOffItsDefaultsIntoWhatUsersFeedItOnTheHostAndOnTheDevice) {
    for(const auto& c : StereoFeedCases) {
        SCOPED_TRACE(c.why);
        use(c.device);
        if(HasFatalFailure()) return;
        Pipeline pipeline(device);
        std::shared_ptr<node::Camera> left;
        auto stereo = stereoPairOn(pipeline, &left);
        c.configure(*stereo);
        // The colour camera's 16:9 or the left camera's own frames, at the size ImageAlign must give.
        const bool toColour = c.alignTo == CameraBoardSocket::CAM_A;
        const std::uint32_t targetWidth = 640, targetHeight = toColour ? 360 : Height;
        auto* target = (c.alignTo == CameraBoardSocket::CAM_B ? left : pipeline.create<node::Camera>()->build(c.alignTo))
                           ->requestOutput({targetWidth, targetHeight}, toColour ? ImgFrame::Type::NV12 : ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f);
        test::NumberedFrames depthFrames(stereo->depth.createOutputQueue(32, false));
        test::NodePairs pairs;
        test::feedAlignCloudAndSpatial(pairs, pipeline, stereo->depth, *target);
        try {
            pipeline.start();
            pairs.checkEach(depthFrames, [&](const std::string& node, const std::shared_ptr<Buffer>& fromHost, const std::shared_ptr<Buffer>& fromDevice,
                                             const std::shared_ptr<ImgFrame>& depth) {
                const auto sequence = fromHost->getSequenceNum();
                ASSERT_EQ(depth->getWidth(), c.width);
                ASSERT_EQ(depth->getHeight(), c.height);
                if(node == "ImageAlign") {
                    auto host = std::dynamic_pointer_cast<ImgFrame>(fromHost), dev = std::dynamic_pointer_cast<ImgFrame>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_EQ(host->getWidth(), targetWidth);
                    EXPECT_EQ(host->getHeight(), targetHeight);
                    EXPECT_EQ(host->getInstanceNum(), static_cast<std::uint32_t>(c.alignTo));
                    EXPECT_TRUE(test::samePixels(*host, *dev)) << "host and device aligned frame " << sequence << " differently";
                    // Re-projection leaves holes beside the card's edges and at the side the pair does not see.
                    const auto agreed = agreement(*host, test::cameraOf(calibration, *host), 1000.0, static_cast<int>(targetWidth) / 5);
                    EXPECT_GT(agreed.filled, 0.5) << "share of the pixels measured";
                    EXPECT_LT(agreed.medianError, 0.02);
                } else if(node == "PointCloud") {
                    auto host = std::dynamic_pointer_cast<PointCloudData>(fromHost), dev = std::dynamic_pointer_cast<PointCloudData>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    EXPECT_TRUE(test::sameCloud(*host, *dev)) << "host and device clouds of frame " << sequence << " differ";
                    const auto [worst, withDepth] = test::backProjectionError(*host, *depth);
                    EXPECT_LT(worst, 0.05) << "millimetres between a point and its pixel's back-projection";
                    EXPECT_GT(withDepth, std::size_t{c.width} * c.height / 2);
                } else {
                    auto host = std::dynamic_pointer_cast<SpatialLocationCalculatorData>(fromHost), dev = std::dynamic_pointer_cast<SpatialLocationCalculatorData>(fromDevice);
                    ASSERT_TRUE(host && dev);
                    const auto location = test::sameLocation(*host, *dev);
                    // The scene's depth at the middle of the region.
                    const double truth = emulator::Scene::depthAt(test::cameraOf(calibration, *depth), sceneTime(*depth), static_cast<int>(c.width / 2), static_cast<int>(c.height / 2)) * 1000.0;
                    EXPECT_NEAR(location.spatialCoordinates.z, truth, 0.03 * truth) << "millimetres to the middle of the view";
                }
            });
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}


// ---- every preset a user can pick, with sub-pixel, extended disparity and the left-right check ----

// One preset on one generation, then the three switches a user flips most: as the preset leaves
// them, or each set by hand after it.
struct PresetCase {
    const char* platform;
    Preset preset;
    std::optional<bool> subpixel, extended, leftRightCheck;
};

std::string presetCaseName(const PresetCase& c) {
    static const char* names[] = {"FastAccuracy", "FastDensity", "Default", "Face", "HighDetail", "Robotics", "Density", "Accuracy"};
    std::string name = std::string(c.platform) + names[static_cast<int>(c.preset)];
    const auto flag = [&](const char* what, const std::optional<bool>& value) {
        if(value) name += std::string(*value ? "With" : "Without") + what;
    };
    flag("Subpixel", c.subpixel);
    flag("Extended", c.extended);
    flag("LeftRightCheck", c.leftRightCheck);
    return name;
}

void PrintTo(const PresetCase& c, std::ostream* out) {
    *out << presetCaseName(c);
}

std::vector<PresetCase> presetCases() {
    std::vector<PresetCase> cases;
    for(const char* platform : {"QEL2", "QEL4"}) {
        for(int preset = 0; preset <= 7; ++preset) cases.push_back({platform, static_cast<Preset>(preset), std::nullopt, std::nullopt, std::nullopt});
        for(const bool subpixel : {false, true}) {
            for(const bool extended : {false, true}) {
                for(const bool check : {false, true}) cases.push_back({platform, Preset::DEFAULT, subpixel, extended, check});
            }
        }
    }
    return cases;
}

class StereoPresetJourneys : public ::testing::TestWithParam<PresetCase> {
   protected:
    void SetUp() override {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = {{"platform", GetParam().platform}};
        emulator = std::make_unique<test::Emulator>(options);
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        device = std::make_shared<Device>(emulator->deviceInfo());
        calibration = device->readCalibration();
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    CalibrationHandler calibration;
};

// The depth of the pair at 640 x 400 under the case's settings, against the scene seen through the
// calibration's intrinsics of the camera the frame is seen from at the frame's size (a preset that
// decimates halves both sides): the card and the wall where the scene puts them, within one step
// of disparity, and the configuration the device reports is the one the node was given.
TEST_P(StereoPresetJourneys, DepthLiesAtTheScenesDistance) {
    const auto& c = GetParam();
    Pipeline pipeline(device);
    auto stereo = stereoPairOn(pipeline);
    stereo->setDefaultProfilePreset(c.preset);
    if(c.subpixel) stereo->setSubpixel(*c.subpixel);
    if(c.extended) stereo->setExtendedDisparity(*c.extended);
    if(c.leftRightCheck) stereo->setLeftRightCheck(*c.leftRightCheck);
    const StereoDepthConfig given = *stereo->initialConfig;
    auto depthQueue = stereo->depth.createOutputQueue(4, false);
    auto disparityQueue = stereo->disparity.createOutputQueue(4, false);
    auto configOut = stereo->outConfig.createOutputQueue(4, false);
    pipeline.start();
    std::shared_ptr<ImgFrame> depth, disparity;
    std::shared_ptr<StereoDepthConfig> reported;
    try {
        depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
        depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
        disparity = test::expectMessage<ImgFrame>(*disparityQueue, "disparity");
        reported = test::expectMessage<StereoDepthConfig>(*configOut, "outConfig");
    } catch(const std::exception& e) {
        FAIL() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
    const auto factor = std::max<std::uint32_t>(1, given.postProcessing.decimationFilter.decimationFactor);
    EXPECT_EQ(depth->getType(), ImgFrame::Type::RAW16);
    EXPECT_EQ(depth->getWidth(), Width / factor);
    EXPECT_EQ(depth->getHeight(), Height / factor);
    EXPECT_EQ(disparity->getWidth(), depth->getWidth());
    const auto socket = static_cast<CameraBoardSocket>(depth->getInstanceNum());
    const auto stored = calibration.getCameraIntrinsics(socket, static_cast<int>(depth->getWidth()), static_cast<int>(depth->getHeight()));
    const auto stated = depth->transformation.getIntrinsicMatrix();
    EXPECT_NEAR(stated[0][0], stored[0][0], 0.03 * stored[0][0]) << "the focal length of the frame's size";
    EXPECT_NEAR(stated[0][2], stored[0][2], 0.03 * stored[0][2]);
    auto camera = emulator::cameraFromCalibration(calibration, socket, static_cast<int>(depth->getWidth()), static_cast<int>(depth->getHeight()));
    camera.fx = stored[0][0];
    camera.fy = stored[1][1];
    camera.cx = stored[0][2];
    camera.cy = stored[1][2];
    // The columns the search range does not reach from the matched side are left out.
    const int range = (given.algorithmControl.enableExtended ? 192 : 96) / static_cast<int>(factor);
    const auto agreed = agreement(*depth, camera, 1000.0, socket == CameraBoardSocket::CAM_C ? 4 : range, socket == CameraBoardSocket::CAM_C ? range : 4);
    std::cout << presetCaseName(c) << ": " << agreed.filled * 100 << " % measured, median error " << agreed.medianError * 100 << " %, 90th percentile "
              << agreed.p90Error * 100 << " %" << std::endl;
    // Within one step of disparity at the wall's 3 m, which most pixels see: a whole pixel of the
    // matched pair's 640 columns there (about 9 %: the flat wall's one disparity rounds alike
    // everywhere), or a fraction of it with sub-pixel disparity.
    const double focal = calibration.getCameraIntrinsics(socket, static_cast<int>(Width), static_cast<int>(Height))[0][0];
    const double wholeStep = 3000.0 / (focal * BaselineMm);
    const double step = given.algorithmControl.enableSubpixel ? 0.02 : wholeStep;
    EXPECT_LT(agreed.medianError, step);
    EXPECT_GT(agreed.filled, 0.3) << "share of the view measured";
    EXPECT_EQ(reported->algorithmControl.enableSubpixel, given.algorithmControl.enableSubpixel);
    EXPECT_EQ(reported->algorithmControl.enableExtended, given.algorithmControl.enableExtended);
    EXPECT_EQ(reported->algorithmControl.enableLeftRightCheck, given.algorithmControl.enableLeftRightCheck);
    EXPECT_EQ(reported->costMatching.confidenceThreshold, given.costMatching.confidenceThreshold);
    EXPECT_EQ(reported->postProcessing.median, given.postProcessing.median);
}

INSTANTIATE_TEST_SUITE_P(Presets, StereoPresetJourneys, ::testing::ValuesIn(presetCases()), [](const auto& info) { return presetCaseName(info.param); });

}  // namespace
}  // namespace zel
