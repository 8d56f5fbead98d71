// The QEL4 depth nodes a user wires by hand, Vpp and GPUStereo, against the emulated device in a
// process of its own: where they are refused and in which words, the pattern projector fed depth
// instead of disparity with its configuration sent while it runs, and the GPU stereo's confidence
// threshold, each against the scene seen from the rectified left camera (its known geometry).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "depthnodes/FrameCamera.hpp"
#include "depthnodes/PaintedPatches.hpp"
#include "scene/Scene.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Median.hpp"
#include "support/TestUtil.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

namespace zel {
namespace {

constexpr int Width = 640;
constexpr int Height = 400;
constexpr double BaselineMm = 75.0;
constexpr int FramesToShowAChange = 12;

double sceneTime(const ImgFrame& frame) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : 10.0);
}

using test::errorOf;

// A device of the given platform, started for one test.
class OnPlatform {
   public:
    explicit OnPlatform(const char* platform, nlohmann::json more = nlohmann::json::object()) {
        test::quietDevice();
        test::EmulatorOptions options;
        options.description = more;
        options.description["platform"] = platform;
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
    }
    ~OnPlatform() {
        device.reset();
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

struct StereoPair {
    Node::Output* left;
    Node::Output* right;
};

StereoPair cameras(Pipeline& pipeline) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    return {left->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f),
            right->requestOutput({Width, Height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)};
}

// Every way a user can wire these nodes wrongly, or on a device without them, is refused before
// the pipeline runs, in the node's own words.
TEST(QelFourDepthJourneys, MisuseIsRefusedInTheNodesWords) {
    struct Misuse {
        const char* why;
        const char* platform;
        std::function<void(Pipeline&)> wire;
        const char* words;
    };
    const std::string gpuOnly = "GPUStereo node is only supported on QEL4 devices.";
    const std::string vppOnly = "Vpp node is supported only on QEL4 devices.";
    const std::string oneOf = "VPP expects exactly one of depth or disparity to be linked";
    auto gpuStereo = [](Pipeline& p) {
        auto pair = cameras(p);
        p.create<node::GPUStereo>()->build(*pair.left, *pair.right);
    };
    auto stereoInto = [](Pipeline& p, bool disparity, bool depth) {
        auto pair = cameras(p);
        auto stereo = p.create<node::StereoDepth>();
        pair.left->link(stereo->left);
        pair.right->link(stereo->right);
        auto vpp = p.create<node::Vpp>();
        stereo->rectifiedLeft.link(vpp->left);
        stereo->rectifiedRight.link(vpp->right);
        if(disparity) stereo->disparity.link(vpp->disparity);
        if(depth) stereo->depth.link(vpp->depth);
    };
    const Misuse cases[] = {
        {"GPU stereo on a QEL2 device", "QEL2", gpuStereo, gpuOnly.c_str()},
        {"GPU stereo on a QEL3 device", "QEL3", gpuStereo, gpuOnly.c_str()},
        {"a Vpp wired completely on a QEL3 device", "QEL3", [&](Pipeline& p) { stereoInto(p, true, false); }, vppOnly.c_str()},
        {"a Vpp given both depth and disparity", "QEL4", [&](Pipeline& p) { stereoInto(p, true, true); }, oneOf.c_str()},
        {"a Vpp given neither", "QEL4", [&](Pipeline& p) { stereoInto(p, false, false); }, oneOf.c_str()},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        OnPlatform rig(c.platform);
        Pipeline pipeline(rig.device);
        const auto error = errorOf([&] {
            c.wire(pipeline);
            pipeline.start();
        });
        EXPECT_EQ(error, c.words);
        EXPECT_FALSE(pipeline.isRunning());
    }
}

// The pattern projector fed the stereo node's depth (a user with depth in hand, not disparity):
// with no blending its frames are the rectified pair itself; with full blending sent while it
// runs, every patch it paints into the left frame reappears in the right one on the same rows,
// shifted by the scene's disparity there.
TEST(QelFourDepthJourneys, VppFedDepthPaintsAtTheScenesDisparityOnceBlendingIsSent) {
    OnPlatform rig("QEL4");
    Pipeline pipeline(rig.device);
    auto pair = cameras(pipeline);
    auto stereo = pipeline.create<node::StereoDepth>();
    pair.left->link(stereo->left);
    pair.right->link(stereo->right);
    // Depth at the left pixels, where the projector paints.
    stereo->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
    auto vpp = pipeline.create<node::Vpp>();
    constexpr int Patch = 4;
    vpp->initialConfig->blending = 0.0f;
    vpp->initialConfig->maxPatchSize = Patch;
    stereo->rectifiedLeft.link(vpp->left);
    stereo->rectifiedRight.link(vpp->right);
    stereo->depth.link(vpp->depth);
    stereo->confidenceMap.link(vpp->confidence);
    auto leftQueue = vpp->leftOut.createOutputQueue(8, false);
    auto rightQueue = vpp->rightOut.createOutputQueue(8, false);
    auto originalQueue = stereo->rectifiedLeft.createOutputQueue(8, false);
    auto config = vpp->inputConfig.createInputQueue();
    pipeline.start();
    const auto calibration = rig.device->readCalibration();

    // The painted pair of one capture and the rectified left frame it was painted on.
    struct Painted {
        std::shared_ptr<ImgFrame> left, right, original;
    };
    auto nextPainted = [&] {
        Painted p;
        p.left = test::expectMessage<ImgFrame>(*leftQueue, "left frame of the projector");
        do p.right = test::expectMessage<ImgFrame>(*rightQueue, "right frame of the projector");
        while(p.right->getSequenceNum() < p.left->getSequenceNum());
        do p.original = test::expectMessage<ImgFrame>(*originalQueue, "rectified left frame");
        while(p.original->getSequenceNum() < p.left->getSequenceNum());
        EXPECT_EQ(p.right->getSequenceNum(), p.left->getSequenceNum());
        EXPECT_EQ(p.original->getSequenceNum(), p.left->getSequenceNum());
        EXPECT_EQ(p.left->getWidth(), static_cast<std::uint32_t>(Width));
        EXPECT_EQ(p.left->getHeight(), static_cast<std::uint32_t>(Height));
        return p;
    };

    const auto plain = nextPainted();
    EXPECT_EQ(cv::countNonZero(plain.left->getCvFrame() != plain.original->getCvFrame()), 0) << "no blending leaves the frame as it was";

    auto full = std::make_shared<VppConfig>(*vpp->initialConfig);
    full->blending = 1.0f;
    config->send(full);
    Painted painted;
    int waited = 0;
    do {
        painted = nextPainted();
        ASSERT_LT(++waited, FramesToShowAChange) << "the blending never took effect";
    } while(cv::countNonZero(painted.left->getCvFrame() != painted.original->getCvFrame()) == 0);

    const auto found = test::paintedPatchesAtSceneDisparity(painted.left->getCvFrame(), painted.right->getCvFrame(), painted.original->getCvFrame(),
                                                            test::cameraOf(calibration, *painted.left), sceneTime(*painted.left), BaselineMm, Patch);
    ASSERT_GT(found.patches, 1000);
    EXPECT_GT(static_cast<double>(found.matched) / found.patches, 0.8) << found.matched << " of " << found.patches << " patches found at the scene's disparity";
}

// GPU stereo's confidence threshold, fixed when the pipeline starts: a higher threshold keeps
// fewer pixels, and the pixels it keeps lie at the scene's depth.
TEST(QelFourDepthJourneys, GpuStereoThresholdKeepsFewerPixelsAtTheScenesDepth) {
    struct Row {
        int threshold;
        double filled = 0.0;
    };
    std::vector<Row> rows = {{0}, {10}, {200}};
    for(auto& row : rows) {
        SCOPED_TRACE("threshold " + std::to_string(row.threshold));
        // A stopped pipeline closes its device: a fresh device per row.
        OnPlatform rig("QEL4", {{"gpu", true}});
        Pipeline pipeline(rig.device);
        auto pair = cameras(pipeline);
        auto gpu = pipeline.create<node::GPUStereo>();
        gpu->initialConfig->setConfidenceThreshold(row.threshold);
        gpu->build(*pair.left, *pair.right);
        auto depthQueue = gpu->depth.createOutputQueue(4, false);
        pipeline.start();
        const auto calibration = rig.device->readCalibration();
        const auto depth = test::expectMessage<ImgFrame>(*depthQueue, "depth");
        pipeline.stop();
        ASSERT_EQ(depth->getType(), ImgFrame::Type::RAW16);
        const auto camera = test::cameraOf(calibration, *depth);
        const double t = sceneTime(*depth);
        const cv::Mat mm = depth->getFrame();
        std::vector<double> errors;
        int counted = 0;
        for(int v = 4; v < mm.rows - 4; v += 2) {
            for(int u = mm.cols / 6; u < mm.cols - 4; u += 2) {
                ++counted;
                const std::uint16_t measured = mm.at<std::uint16_t>(v, u);
                if(measured == 0) continue;
                const double fxB = camera.fx * BaselineMm;
                errors.push_back(std::abs(fxB / measured - fxB / (emulator::Scene::depthAt(camera, t, u, v) * 1000.0)));
            }
        }
        row.filled = static_cast<double>(errors.size()) / counted;
        ASSERT_GT(errors.size(), 100u);
        EXPECT_LT(test::median(errors), 0.5) << "median error as disparity, pixels";
    }
    EXPECT_GE(rows[0].filled, rows[1].filled);
    EXPECT_GT(rows[1].filled, rows[2].filled) << "threshold 200 kept as many pixels as 10";
}

}  // namespace
}  // namespace zel
