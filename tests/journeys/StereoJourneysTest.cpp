// Stereo depth as users build it beyond the default: every output linked at once with blocking and
// non-blocking queues, sub-pixel, extended disparity and the left-right check together, depth
// aligned to the colour camera at sizes of the user's choosing, and a configuration changed while
// the pipeline runs. The oracle is the scene's geometry (emulator/scene/Scene.hpp: the card 1 m and
// the wall 3 m away), seen from the camera the calibration places where each frame says it looks from.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "depthnodes/FrameCamera.hpp"
#include "scene/Scene.hpp"
#include "support/QuietDevice.hpp"
#include "support/Emulator.hpp"
#include "support/Median.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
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
// the left edge of a left-aligned frame have no partner within the search range and are left out.
struct Agreement {
    double filled = 0.0;
    double medianError = 1.0;
    double p90Error = 1.0;
    std::size_t measured = 0;
};

Agreement agreement(ImgFrame& depth, const emulator::PinholeCamera& camera, double unitsPerMetre, int leftMargin) {
    const cv::Mat values = depth.getFrame();
    std::vector<double> errors;
    int considered = 0;
    const double t = sceneTime(depth);
    for(int v = 4; v < values.rows - 4; v += 2) {
        for(int u = leftMargin; u < values.cols - 4; u += 2) {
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

    // The left and right mono cameras at 640 x 400, 10 frames a second, linked to a new StereoDepth.
    std::shared_ptr<node::StereoDepth> stereoOn(Pipeline& pipeline) {
        auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
        auto stereo = pipeline.create<node::StereoDepth>();
        left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
        right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
        return stereo;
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

}  // namespace
}  // namespace zel
