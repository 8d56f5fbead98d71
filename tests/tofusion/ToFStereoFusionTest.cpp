// The ToF and stereo fusion group. Its settings: the libnop bytes fixed by the device's reader, JSON
// text, and MessagePack read back by python3-msgpack. Its build against emulated devices of each
// platform (errors as a table, the graph it wires), the depth group's TOF_STEREO_FUSION wiring, the
// fused depth of an emulated QEL4 device against the scene's geometry next to its two sources (the
// ToF depth also re-projected by ImageAlign on the host), and a ToF block and cameras that fall
// behind their rate still sending frames of the same moments.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "scene/Scene.hpp"
#include "support/CpuContention.hpp"
#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/SceneView.hpp"
#include "support/Oracle.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ToFStereoFusion.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/ToFBase.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace {

using beta::ToFStereoFusionProperties;
using beta::node::ToFStereoFusion;

TEST(ToFStereoFusionProperties, EncodingsAgreeWithTheOracles) {
    struct Case {
        const char* why;
        float threshold;
        bool crop;
        std::string libnop;
        std::string json;
    };
    const Case cases[] = {
        {"the defaults: the device reads these ten bytes", 0.5f, false, "B9 01 B9 02 88 00 00 00 3F 00",
         R"({"initialConfig":{"confidenceThreshold":0.5,"cropToOverlap":false}})"},
        {"another threshold and the crop flag", 0.25f, true, "B9 01 B9 02 88 00 00 80 3E 01", R"({"initialConfig":{"confidenceThreshold":0.25,"cropToOverlap":true}})"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ToFStereoFusionProperties properties;
        properties.initialConfig.confidenceThreshold = c.threshold;
        properties.initialConfig.cropToOverlap = c.crop;
        std::vector<std::uint8_t> bytes;
        properties.serialize(bytes, SerializationType::LIBNOP);
        EXPECT_EQ(test::hex(bytes), c.libnop);
        properties.serialize(bytes, SerializationType::JSON);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.json);
        properties.serialize(bytes, SerializationType::JSON_MSGPACK);
        const std::string script = "import json, sys, msgpack\n"
                                   "value = msgpack.unpackb(sys.stdin.buffer.read())\n"
                                   "print('same' if value == json.loads(sys.argv[1]) else 'differs: %r' % (value,))\n";
        const std::string packed(bytes.begin(), bytes.end());
        EXPECT_EQ(test::runPythonScript(script, packed, "'" + c.json + "'"), "same\n");
    }
    ToFStereoFusionProperties properties;
    std::vector<std::uint8_t> kept{1, 2, 3};
    EXPECT_EQ(test::errorOf<std::invalid_argument>([&] { properties.serialize(kept, static_cast<SerializationType>(3)); }), "Unknown serialization type");
    EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 2, 3}));
}

bool linked(const Node::Output& output, const Node::Input& input) {
    for(const auto& connection : output.getConnections()) {
        if(connection.inputPort == &input) return true;
    }
    return false;
}

TEST(ToFStereoFusionGroup, WithoutADeviceItWiresSyncAndNetwork) {
    Pipeline pipeline(false);
    auto group = pipeline.create<ToFStereoFusion>();
    EXPECT_STREQ(group->getName(), "ToFStereoFusion");
    EXPECT_FALSE(group->runOnHost());
    EXPECT_EQ(group->tof->getAlias(), "tof");
    EXPECT_EQ(group->neuralDepth->getAlias(), "neuralDepth");
    EXPECT_TRUE(linked(group->sync->out, group->syncedInputs));
    EXPECT_FALSE(group->sync->runOnHost());
    EXPECT_EQ(group->sync->getSyncThreshold(), std::chrono::milliseconds(50));
    EXPECT_TRUE(linked(group->nnInput, group->neuralNetwork->input));
    EXPECT_TRUE(linked(group->neuralNetwork->out, group->nnDataInput));
    EXPECT_FALSE(group->nnDataInput.getBlocking());
    EXPECT_EQ(group->syncedInputs.getMaxSize(), 4U);
    EXPECT_EQ(&group->left, &group->neuralDepth->left);
    const std::map<std::string, std::string> options = {
        {"firmware_model", "TOF_STEREO_FUSION_1024x640.dlc"}, {"output_tensors", "disp_low,head9,conf"}, {"output_memory", "dma_buf"}, {"register_dma_buf", "true"}};
    EXPECT_EQ(group->neuralNetwork->properties.backendProperties, options);
    EXPECT_FALSE(group->rectification) << "built only by build()";

    // The flag the device cannot honour still travels, with a warning on every collection.
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    auto& logger = Logging::getInstance().logger;
    const auto level = logger.level();
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::warn);
    group->initialConfig->cropToOverlap = true;
    group->initialConfig->confidenceThreshold = 0.75f;
    EXPECT_TRUE(group->getProperties().initialConfig.cropToOverlap);
    EXPECT_EQ(group->getProperties().initialConfig.confidenceThreshold, 0.75f);
    logger.sinks().pop_back();
    logger.set_level(level);
    const std::string text = log.str();
    const std::string warning = "ToFStereoFusion: cropToOverlap is not supported; the output is the full rectified-left view";
    const auto first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(warning, first + 1), std::string::npos) << "warned on every call";
}


// A QEL4 device with a ToF sensor (its raw frames are 1344 x 7244), a stereo pair, a smaller mono
// camera and the fusion models.
nlohmann::json fusionDevice() {
    return {{"platform", "QEL4"},
            {"neuralDepth", true},
            {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
            {"cameras",
             {zel::test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 1344, 7244),
              zel::test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
              zel::test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800),
              zel::test::describeCamera(CameraBoardSocket::CAM_D, "side", CameraSensorType::MONO, 640, 400)}}};
}

class Fusion : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
    }
    std::shared_ptr<Device> open(const nlohmann::json& description) {
        device.reset();
        emulator.reset();
        test::EmulatorOptions options;
        options.description = description;
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        return device;
    }
    void TearDown() override {
        device.reset();
        emulator.reset();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
};

TEST_F(Fusion, OnlyQEL4DevicesTakeTheGroup) {
    for(const char* platform : {"QEL2", "QEL3"}) {
        SCOPED_TRACE(platform);
        auto d = open({{"platform", platform}});
        Pipeline pipeline(d);
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { pipeline.create<ToFStereoFusion>(d); }), "ToFStereoFusion is only supported on QEL4 devices.");
    }
}

// The fusion group's rectification child runs on the device; on the host the node checks the
// platform of its own device, else the pipeline's default one, when its loop starts.
TEST_F(Fusion, RectificationOnTheHostNeedsQEL4) {
    struct Case {
        const char* platform;
        bool bindNode;
        std::string error;
    };
    const Case cases[] = {
        {"QEL2", true, "Rectification node is only supported on QEL4 platform"},
        {"QEL3", false, "Rectification node is only supported on QEL4 platform"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        auto d = open({{"platform", c.platform}});
        Pipeline pipeline(d);
        auto rectification = pipeline.create<node::Rectification>();
        if(c.bindNode) rectification->setDevice(d);
        rectification->setRunOnHost(true);
        EXPECT_EQ(test::errorOf<std::runtime_error>([&] { rectification->run(); }), c.error);
    }
}

TEST_F(Fusion, BuildRefusesBadArgumentsBeforeChangingAnything) {
    auto d = open(fusionDevice());
    using CameraPtr = std::shared_ptr<node::Camera>;
    struct Cameras {
        CameraPtr left;
        CameraPtr right;
    };
    struct Case {
        const char* why;
        std::function<Cameras(Pipeline&)> cameras;
        float fps;
        std::string error;
    };
    const auto pair = [d](std::optional<float> leftFps, std::optional<float> rightFps, CameraBoardSocket rightSocket = CameraBoardSocket::CAM_C) {
        return [d, leftFps, rightFps, rightSocket](Pipeline& p) {
            auto bound = d;
            auto l = p.create<node::Camera>(bound);
            l->build(CameraBoardSocket::CAM_B, std::nullopt, leftFps);
            auto r = p.create<node::Camera>(bound);
            r->build(rightSocket, std::nullopt, rightFps);
            return Cameras{l, r};
        };
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"a rate of 0", pair({}, {}), 0.0f, "ToFStereoFusion FPS must be finite and positive"},
        {"a negative rate", pair({}, {}), -5.0f, "ToFStereoFusion FPS must be finite and positive"},
        {"an infinite rate", pair({}, {}), inf, "ToFStereoFusion FPS must be finite and positive"},
        {"NaN", pair({}, {}), nan, "ToFStereoFusion FPS must be finite and positive"},
        {"no right camera",
         [pair](Pipeline& p) {
             auto cameras = pair({}, {})(p);
             cameras.right.reset();
             return cameras;
         },
         30.0f, "ToFStereoFusion requires two camera nodes"},
        {"cameras of different sizes", pair({}, {}, CameraBoardSocket::CAM_D), 30.0f, "ToFStereoFusion camera nodes must have matching maximum resolutions"},
        {"the right camera is slower than the fusion", pair(30.0f, 25.0f), 30.0f, "ToFStereoFusion camera FPS must not be below fusion FPS"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(d);
        const auto cameras = c.cameras(pipeline);
        auto group = pipeline.create<ToFStereoFusion>(d);
        EXPECT_EQ(test::errorOf([&] { group->build(cameras.left, cameras.right, c.fps); }), c.error);
        EXPECT_FALSE(group->rectification) << "nothing was built";
        EXPECT_FALSE(group->pairSync);
    }

    // Different camera rates only warn; a second build is a logic error.
    Pipeline pipeline(d);
    const auto cameras = pair(30.0f, 25.0f)(pipeline);
    auto group = pipeline.create<ToFStereoFusion>(d);
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    auto& logger = Logging::getInstance().logger;
    const auto level = logger.level();
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::warn);
    EXPECT_EQ(test::errorOf([&] { group->build(cameras.left, cameras.right, 25.0f); }), test::NoError);
    logger.sinks().pop_back();
    logger.set_level(level);
    EXPECT_NE(log.str().find("ToFStereoFusion camera FPS values differ (left: 30, right: 25); outputs may not synchronize"), std::string::npos) << log.str();
    EXPECT_EQ(test::errorOf<std::logic_error>([&] { group->build(cameras.left, cameras.right, 25.0f); }), "ToFStereoFusion::build() may only be called once");
}

TEST_F(Fusion, BuildWiresTheDeviceGraph) {
    auto d = open(fusionDevice());
    Pipeline pipeline(d);
    auto bound = d;
    auto left = pipeline.create<node::Camera>(bound);
    left->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>(bound);
    right->build(CameraBoardSocket::CAM_C);
    auto group = pipeline.create<ToFStereoFusion>(d);
    ASSERT_EQ(group->build(left, right, 20.0f), group);

    const auto children = group->getAllNodes();
    const auto inGroup = [&](const std::shared_ptr<Node>& n) { return std::find(children.begin(), children.end(), n) != children.end(); };
    EXPECT_FALSE(inGroup(group->neuralDepth.get())) << "the stereo group is taken out";
    ASSERT_TRUE(group->pairSync && group->pairDemux && group->rectification && group->tofSync);
    auto& pairSync = **group->pairSync;
    auto& demux = **group->pairDemux;
    auto& rectification = **group->rectification;
    auto& tofSync = **group->tofSync;
    EXPECT_TRUE(inGroup(group->rectification->get()));
    EXPECT_FALSE(pairSync.runOnHost());
    EXPECT_TRUE(linked(pairSync.out, demux.input));
    EXPECT_TRUE(linked(demux.outputs["left"], rectification.input1));
    EXPECT_TRUE(linked(demux.outputs["right"], rectification.input2));
    EXPECT_EQ(rectification.properties.outputWidth, 1024U);
    EXPECT_EQ(rectification.properties.outputHeight, 640U);
    EXPECT_EQ(rectification.properties.backend, ImageManipBackend::HW);
    EXPECT_EQ(rectification.properties.alphaScaling, 0.0f);
    EXPECT_FALSE(rectification.runOnHost());
    EXPECT_TRUE(linked(rectification.output1, group->sync->inputs["left"]));
    EXPECT_TRUE(linked(rectification.output2, group->sync->inputs["right"]));
    ASSERT_EQ(left->dynamicOutputs.size(), 1U);
    EXPECT_TRUE(linked(left->dynamicOutputs.begin()->second, pairSync.inputs["left"]));
    EXPECT_TRUE(linked(right->dynamicOutputs.begin()->second, pairSync.inputs["right"]));
    EXPECT_EQ(left->getMaxRequestedWidth(), 1024U);
    EXPECT_EQ(left->getMaxRequestedHeight(), 640U);
    EXPECT_EQ(left->getMaxRequestedFps(), 20.0f);
    EXPECT_EQ(tofSync.getSyncThreshold(), std::chrono::milliseconds(1));
    EXPECT_FALSE(tofSync.runOnHost());
    EXPECT_TRUE(linked(tofSync.out, group->syncedInputs));
    EXPECT_EQ(group->syncedInputs.getMaxSize(), 8U);
    auto& base = group->tof->tofBaseNode;
    EXPECT_TRUE(linked(base.depth, tofSync.inputs["tofDepth"]));
    EXPECT_TRUE(linked(base.confidence, tofSync.inputs["tofConfidence"]));
    EXPECT_TRUE(linked(base.amplitude, tofSync.inputs["tofAmplitude"]));
    EXPECT_TRUE(linked(base.phase, tofSync.inputs["tofPhase"]));
}

// The scene's time of a frame's capture. A camera's frames are numbered by its sensor's frames (the
// sensor runs at the rate the camera was built with, its default 30 fps when none was given, and an
// output at a lower rate takes every n-th), so their time is the number over the sensor's rate the
// frame states; the ToF sensor's frames state none and are numbered at `fps`, the rate it was built
// with.
double sceneTime(const ImgFrame& frame, float fps) {
    return emulator::Scene::frameTime(frame.getSequenceNum(), frame.cam.fps > 0.0f ? frame.cam.fps : fps);
}

// How well one depth picture measures the scene's two planes: per plane, the share of its pixels
// whose depth lies within 1% of the scene's distance (pixels without depth count as misses), and the
// median and root-mean-square errors of the pixels with depth.
struct PlaneScore {
    double withinOnePercent[2] = {0.0, 0.0};  // card, wall
    double rmsMillimetres[2] = {0.0, 0.0};
    double medianErrorMillimetres[2] = {0.0, 0.0};
    double valid = 0.0;
};

PlaneScore score(ImgFrame& frame, float fps) {
    const auto camera = test::sceneViewOf(frame);
    const double t = sceneTime(frame, fps);
    const cv::Mat depth = frame.getCvFrame();
    double counts[2] = {0, 0}, within[2] = {0, 0}, squares[2] = {0, 0}, measured[2] = {0, 0};
    std::vector<double> errors[2];
    for(int v = 0; v < depth.rows; ++v) {
        for(int u = 0; u < depth.cols; ++u) {
            const double truth = emulator::Scene::depthAt(camera, t, u, v) * 1000.0;
            const int plane = truth < 2000.0 ? 0 : 1;
            ++counts[plane];
            const double z = depth.at<std::uint16_t>(v, u);
            if(z <= 0) continue;
            ++measured[plane];
            squares[plane] += (z - truth) * (z - truth);
            errors[plane].push_back(std::abs(z - truth));
            if(std::abs(z - truth) <= 0.01 * truth) ++within[plane];
        }
    }
    PlaneScore out;
    for(int plane = 0; plane < 2; ++plane) {
        out.withinOnePercent[plane] = counts[plane] > 0 ? within[plane] / counts[plane] : 0.0;
        out.rmsMillimetres[plane] = measured[plane] > 0 ? std::sqrt(squares[plane] / measured[plane]) : 0.0;
        auto& e = errors[plane];
        if(!e.empty()) {
            std::nth_element(e.begin(), e.begin() + static_cast<long>(e.size() / 2), e.end());
            out.medianErrorMillimetres[plane] = e[e.size() / 2];
        }
    }
    out.valid = (measured[0] + measured[1]) / (counts[0] + counts[1]);
    return out;
}

std::ostream& operator<<(std::ostream& out, const PlaneScore& s) {
    return out << "card " << s.withinOnePercent[0] * 100 << "% within 1% (median error " << s.medianErrorMillimetres[0] << " mm, rms " << s.rmsMillimetres[0]
               << " mm), wall " << s.withinOnePercent[1] * 100 << "% (median error " << s.medianErrorMillimetres[1] << " mm, rms " << s.rmsMillimetres[1] << " mm), " << s.valid * 100 << "% valid";
}

// The ToFStereoFusion group on the left and right cameras and, beside it on the same cameras, a
// StereoDepth with sub-pixel on in the rectified left view: the queues of the fused depth (and its
// confidence when asked), of the group's ToF depth and of the StereoDepth's depth.
struct FusionBesideStereo {
    FusionBesideStereo(const std::shared_ptr<Device>& d, float fps, bool withConfidence) : pipeline(d) {
        auto bound = d;
        auto left = pipeline.create<node::Camera>(bound);
        left->build(CameraBoardSocket::CAM_B);
        auto right = pipeline.create<node::Camera>(bound);
        right->build(CameraBoardSocket::CAM_C);
        auto group = pipeline.create<ToFStereoFusion>(d);
        group->build(left, right, fps);
        auto depth = pipeline.create<node::StereoDepth>();
        left->requestOutput({1024, 640}, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, fps)->link(depth->left);
        right->requestOutput({1024, 640}, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, fps)->link(depth->right);
        depth->setDepthAlign(StereoDepthConfig::AlgorithmControl::DepthAlign::RECTIFIED_LEFT);
        depth->initialConfig->setSubpixel(true);
        fused = group->depth.createOutputQueue(4, false);
        if(withConfidence) confidence = group->confidence.createOutputQueue(4, false);
        tof = group->tof->depth.createOutputQueue(4, false);
        stereo = depth->depth.createOutputQueue(4, false);
        fusion = group;
    }
    /// Adds an ImageAlign on the host that re-projects the group's ToF depth into the view of the
    /// fused depth (its latest frame gives the target), and the queue `alignedToF` of its output.
    void alignToFOnTheHost() {
        auto align = pipeline.create<node::ImageAlign>();
        align->setRunOnHost(true);
        fusion->tof->depth.link(align->input);
        fusion->depth.link(align->inputAlignTo);
        alignedToF = align->outputAligned.createOutputQueue(4, false);
    }
    Pipeline pipeline;
    std::shared_ptr<ToFStereoFusion> fusion;
    std::shared_ptr<MessageQueue> alignedToF;
    std::shared_ptr<MessageQueue> fused;
    std::shared_ptr<MessageQueue> confidence;
    std::shared_ptr<MessageQueue> tof;
    std::shared_ptr<MessageQueue> stereo;
};

// The fusion on the emulated device against the scene's geometry, next to its two sources measured
// the same way: the ToF group's depth in the ToF sensor's view and a StereoDepth on the same cameras
// in the rectified left view.
TEST_F(Fusion, TheEmulatedDeviceFusesTheTwoSourcesOfTheScene) {
    constexpr float Fps = 5.0f;
    auto d = open(fusionDevice());
    FusionBesideStereo run(d, Fps, true);
    auto& pipeline = run.pipeline;
    auto& fusedQueue = run.fused;
    auto& confidenceQueue = run.confidence;
    auto& tofQueue = run.tof;
    auto& stereoQueue = run.stereo;
    pipeline.start();
    bool timedOut = false;
    const auto fused = fusedQueue->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(fused) << "no fused depth came\n" << emulator->log();
    const auto level = confidenceQueue->get<ImgFrame>(test::patience(), timedOut);
    const auto tof = tofQueue->get<ImgFrame>(test::patience(), timedOut);
    const auto stereoDepth = stereoQueue->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(level && tof && stereoDepth) << "a source did not come\n" << emulator->log();
    pipeline.stop();
    for(const auto& frame : {fused, level}) {
        EXPECT_EQ(frame->getType(), ImgFrame::Type::RAW16);
        EXPECT_EQ(frame->getWidth(), 1024U);
        EXPECT_EQ(frame->getHeight(), 640U);
    }
    EXPECT_EQ(fused->getTimestampDevice(), level->getTimestampDevice());

    const PlaneScore fusedScore = score(*fused, Fps), tofScore = score(*tof, Fps), stereoScore = score(*stereoDepth, Fps);
    std::cout << "fused:  " << fusedScore << "\nToF:    " << tofScore << "\nstereo: " << stereoScore << std::endl;
    // The fused view is what the ToF sensor covers of the rectified left view (its picture is
    // narrower), less the wall the card hides from it; stereo alone on the 3 m wall is too coarse for
    // the default confidence threshold (its standard deviation is more than 1% of the depth there).
    EXPECT_GT(fusedScore.valid, 0.7) << "not all zero: the fusion measured most of the view";
    const double atLeast[2] = {0.95, 0.7};
    for(int plane = 0; plane < 2; ++plane) {
        SCOPED_TRACE(plane == 0 ? "card" : "wall");
        EXPECT_GT(fusedScore.withinOnePercent[plane], stereoScore.withinOnePercent[plane]);
        // The median error: a few pixels at the card's edges, where the re-projected ToF depth lands
        // on the wall's side, rule a root mean square.
        EXPECT_LT(fusedScore.medianErrorMillimetres[plane], stereoScore.medianErrorMillimetres[plane]);
        EXPECT_GT(fusedScore.withinOnePercent[plane], atLeast[plane]);
    }
    // Confidence is high where the fused depth is kept (at least the default threshold, 0.5).
    const cv::Mat depthPixels = fused->getCvFrame(), levels = level->getCvFrame();
    for(int v = 0; v < depthPixels.rows; v += 7) {
        for(int u = 0; u < depthPixels.cols; u += 7) {
            if(depthPixels.at<std::uint16_t>(v, u) > 0) {
                ASSERT_GE(levels.at<std::uint16_t>(v, u), 32767) << u << ", " << v;
            }
        }
    }
}

// The depth group's TOF_STEREO_FUSION path delivers the same fused depth: the card and the wall at
// their distances wherever the ToF sensor sees them.
TEST_F(Fusion, TheDepthGroupDeliversFusedDepth) {
    auto d = open(fusionDevice());
    Pipeline pipeline(d);
    auto bound = d;
    auto left = pipeline.create<node::Camera>(bound);
    left->build(CameraBoardSocket::CAM_B, std::nullopt, 5.0f);
    auto right = pipeline.create<node::Camera>(bound);
    right->build(CameraBoardSocket::CAM_C, std::nullopt, 5.0f);
    auto depth = pipeline.create<node::Depth>();
    depth->build(node::Depth::Algorithm::TOF_STEREO_FUSION, 5.0f);
    auto queue = depth->depth().createOutputQueue(4, false);
    pipeline.start();
    bool timedOut = false;
    const auto fused = queue->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(fused) << "no fused depth came\n" << emulator->log();
    pipeline.stop();
    const PlaneScore s = score(*fused, 5.0f);
    std::cout << "depth group: " << s << std::endl;
    EXPECT_GT(s.valid, 0.7);
    EXPECT_GT(s.withinOnePercent[0], 0.95);
    EXPECT_GT(s.withinOnePercent[1], 0.7);
}

// Per surface of the room (its objects by name, the floor, the wall), the share of the pixels of
// `frame` that see it whose depth lies within 1% of the scene's (pixels without depth count as
// misses), and the share of its pixels with depth.
std::map<std::string, std::pair<double, double>> roomScore(ImgFrame& frame, float fps) {
    const auto camera = test::sceneViewOf(frame);
    const double t = sceneTime(frame, fps);
    const cv::Mat depth = frame.getCvFrame();
    std::map<std::string, std::array<double, 3>> counts;  // pixels, within 1 %, with depth
    for(int v = 0; v < depth.rows; ++v) {
        for(int u = 0; u < depth.cols; ++u) {
            const auto hit = emulator::Scene::surfaceAt(camera, t, u, v, emulator::SceneLayout::Room);
            std::string name = hit.surface == emulator::SceneSurface::Wall ? "wall" : hit.surface == emulator::SceneSurface::Floor ? "floor" : "";
            if(name.empty()) name = hit.label == 1 ? "card" : hit.label == 2 ? "box" : "poster";
            auto& c = counts[name];
            ++c[0];
            const double z = depth.at<std::uint16_t>(v, u);
            if(z <= 0) continue;
            ++c[2];
            if(std::abs(z - hit.depth * 1000.0) <= 0.01 * hit.depth * 1000.0) ++c[1];
        }
    }
    std::map<std::string, std::pair<double, double>> shares;
    for(const auto& [name, c] : counts) shares[name] = {c[1] / c[0], c[2] / c[0]};
    return shares;
}

// The room through the depth group's fusion: the ToF sensor and the stereo pair look at the same
// room, so the fused depth puts each of its surfaces at the scene's distance where the ToF sensor
// sees it (a sensor that measured another layout would put the box, the poster and the floor at
// the wall's distance, and the fusion would keep neither source there).
TEST_F(Fusion, TheDepthGroupFusesTheRoom) {
    auto description = fusionDevice();
    description["scene"] = "room";
    auto d = open(description);
    Pipeline pipeline(d);
    auto bound = d;
    auto left = pipeline.create<node::Camera>(bound);
    left->build(CameraBoardSocket::CAM_B, std::nullopt, 5.0f);
    auto right = pipeline.create<node::Camera>(bound);
    right->build(CameraBoardSocket::CAM_C, std::nullopt, 5.0f);
    auto depth = pipeline.create<node::Depth>();
    depth->build(node::Depth::Algorithm::TOF_STEREO_FUSION, 5.0f);
    auto queue = depth->depth().createOutputQueue(4, false);
    pipeline.start();
    bool timedOut = false;
    const auto fused = queue->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(fused) << "no fused depth came\n" << emulator->log();
    pipeline.stop();
    const auto shares = roomScore(*fused, 5.0f);
    for(const auto& [name, share] : shares) std::cout << name << ": " << share.first * 100 << " % within 1 %, " << share.second * 100 << " % with depth" << std::endl;
    struct Bound {
        const char* surface;
        double share;  // of its pixels within 1 % of the scene's depth
        const char* why;
    };
    const Bound bounds[] = {
        {"card", 0.95, "facing the sensors"},
        {"box", 0.95, "facing the sensors"},
        {"poster", 0.95, "facing the sensors"},
        {"wall", 0.85, "less the strips beside the objects that one source does not see (93 % measured)"},
        {"floor", 0.7, "seen at a grazing angle, noisy in both sources near the wall (79 % measured)"},
    };
    for(const auto& bound : bounds) {
        SCOPED_TRACE(bound.surface);
        ASSERT_TRUE(shares.count(bound.surface)) << "in view";
        EXPECT_GT(shares.at(bound.surface).first, bound.share) << bound.why;
    }
}

// How one depth picture measures each surface of the scene, over the pixels where it has depth:
// the median absolute error and the shares within 1 % and 2 % of the scene's distance.
struct SurfaceErrors {
    double medianMillimetres = 0.0;
    double withinOnePercent = 0.0;
    double withinTwoPercent = 0.0;
    std::size_t measured = 0;
};

std::map<std::string, SurfaceErrors> surfaceErrors(ImgFrame& frame, float fps, emulator::SceneLayout layout) {
    const auto camera = test::sceneViewOf(frame);
    const double t = sceneTime(frame, fps);
    const cv::Mat depth = frame.getCvFrame();
    std::map<std::string, std::vector<double>> relative;  // |error| / truth per measured pixel
    std::map<std::string, std::vector<double>> absolute;
    for(int v = 0; v < depth.rows; ++v) {
        for(int u = 0; u < depth.cols; ++u) {
            const double z = depth.at<std::uint16_t>(v, u);
            if(z <= 0) continue;
            const auto hit = emulator::Scene::surfaceAt(camera, t, u, v, layout);
            std::string name = hit.surface == emulator::SceneSurface::Wall ? "wall" : hit.surface == emulator::SceneSurface::Floor ? "floor" : "";
            if(name.empty()) name = hit.label == 1 ? "card" : hit.label == 2 ? "box" : "poster";
            const double truth = hit.depth * 1000.0;
            absolute[name].push_back(std::abs(z - truth));
            relative[name].push_back(std::abs(z - truth) / truth);
        }
    }
    std::map<std::string, SurfaceErrors> out;
    for(auto& [name, errors] : absolute) {
        SurfaceErrors e;
        e.measured = errors.size();
        std::nth_element(errors.begin(), errors.begin() + static_cast<long>(errors.size() / 2), errors.end());
        e.medianMillimetres = errors[errors.size() / 2];
        const auto& r = relative[name];
        e.withinOnePercent = static_cast<double>(std::count_if(r.begin(), r.end(), [](double x) { return x <= 0.01; })) / static_cast<double>(r.size());
        e.withinTwoPercent = static_cast<double>(std::count_if(r.begin(), r.end(), [](double x) { return x <= 0.02; })) / static_cast<double>(r.size());
        out[name] = e;
    }
    return out;
}

// The fused depth next to its two sources on every surface of both scenes, each picture against the
// scene's geometry in its own view (the ToF group's depth in the ToF sensor's, the fused and a
// StereoDepth's on the same cameras in the rectified left view). The cameras run at their default
// rate, above the fusion's, so each frame's scene time comes from its own sensor's rate; the card
// slides, so a picture scored at another moment misses it. The figures are printed. The fused view
// is wider than the ToF sensor's: at its sides only the stereo measures, and there the fusion keeps
// only the stereo depth precise enough for the confidence threshold.
TEST_F(Fusion, TheFusedDepthAgainstItsSourcesPerSurface) {
    constexpr float Fps = 5.0f;
    struct Case {
        const char* scene;
        emulator::SceneLayout layout;
    };
    for(const Case& c : {Case{"card", emulator::SceneLayout::Card}, Case{"room", emulator::SceneLayout::Room}}) {
        SCOPED_TRACE(c.scene);
        auto description = fusionDevice();
        description["scene"] = c.scene;
        auto d = open(description);
        FusionBesideStereo run(d, Fps, false);
        auto& pipeline = run.pipeline;
        auto& fusedQueue = run.fused;
        auto& tofQueue = run.tof;
        auto& stereoQueue = run.stereo;
        pipeline.start();
        bool timedOut = false;
        const auto fused = fusedQueue->get<ImgFrame>(2 * test::patience(), timedOut);
        const auto tof = tofQueue->get<ImgFrame>(2 * test::patience(), timedOut);
        const auto stereoDepth = stereoQueue->get<ImgFrame>(2 * test::patience(), timedOut);
        ASSERT_TRUE(fused && tof && stereoDepth) << "a picture did not come\n" << emulator->log();
        pipeline.stop();
        const auto fusedErrors = surfaceErrors(*fused, Fps, c.layout);
        const auto tofErrors = surfaceErrors(*tof, Fps, c.layout);
        const auto stereoErrors = surfaceErrors(*stereoDepth, Fps, c.layout);
        for(const auto& [name, f] : fusedErrors) {
            SCOPED_TRACE(name);
            const auto print = [](const char* source, const SurfaceErrors& e) {
                std::cout << "  " << source << ": median |error| " << e.medianMillimetres << " mm, " << e.withinOnePercent * 100 << " % within 1 %, "
                          << e.withinTwoPercent * 100 << " % within 2 % (" << e.measured << " pixels)" << std::endl;
            };
            std::cout << c.scene << " / " << name << std::endl;
            print("fused ", f);
            if(tofErrors.count(name)) print("ToF   ", tofErrors.at(name));
            if(stereoErrors.count(name)) print("stereo", stereoErrors.at(name));
            if(f.measured < 500 || !tofErrors.count(name) || !stereoErrors.count(name)) continue;  // a sliver at an edge
            const auto& s = stereoErrors.at(name);
            if(s.measured < 500) continue;
            // The StereoDepth at 1024 x 640 finds every surface (one that missed the card would
            // put most of it at the wall's distance): 92 to 98 % within 2 % measured, the poster 75 %
            // (its bands give little texture along the rows, and the confidence's allowance for
            // noise keeps more of its matches, some a step off).
            EXPECT_GT(s.withinTwoPercent, 0.7);
            EXPECT_LT(f.medianMillimetres, s.medianMillimetres);
            // The surfaces facing the sensors are within 1 % nearly everywhere (99.8 % measured);
            // the wall loses a few per cent at the view's sides, where only the stereo measures
            // (96 %), the floor at a grazing angle more (91 %).
            const bool facing = name != "wall" && name != "floor";
            EXPECT_GT(f.withinOnePercent, facing ? 0.97 : name == "wall" ? 0.9 : 0.8);
        }
    }
}

// What a user sees of the fusion: the fused depth next to the ToF group's own depth of the same
// capture, re-projected into the same rectified left view by ImageAlign on the host, and next to a
// StereoDepth on the same cameras, each picture against the scene's geometry at its own capture
// time, per plane of the card scene (the card at 1 m, the wall at 3 m), over the whole view and over
// the pixels the aligned ToF depth covers. The table is printed. Where both sources measure, the
// fusion weighs them by their variances, so there it is no worse than either: better than the
// stereo depth, and at least as good as the ToF depth, the more precise source on both planes.
TEST_F(Fusion, TheFusedDepthAgainstTheToFAlignedOnTheHostAndTheStereoDepth) {
    constexpr float Fps = 5.0f;
    auto d = open(fusionDevice());
    FusionBesideStereo run(d, Fps, false);
    run.alignToFOnTheHost();
    run.pipeline.start();
    // The fused frame and the aligned ToF frame of one capture (the fused frame states its pair's
    // capture, which the ToF frame of that moment shares): the card moves between captures, so
    // frames of two moments would differ at its edges.
    std::shared_ptr<ImgFrame> fused, aligned;
    std::vector<std::shared_ptr<ImgFrame>> fusedSeen, alignedSeen;
    const auto deadline = std::chrono::steady_clock::now() + 3 * test::patience();
    while(!aligned && std::chrono::steady_clock::now() < deadline) {
        bool timedOut = false;
        if(auto frame = run.fused->get<ImgFrame>(std::chrono::milliseconds(50), timedOut)) fusedSeen.push_back(frame);
        if(auto frame = run.alignedToF->get<ImgFrame>(std::chrono::milliseconds(50), timedOut)) alignedSeen.push_back(frame);
        for(const auto& f : fusedSeen) {
            for(const auto& a : alignedSeen) {
                const auto apart = f->getTimestampDevice() - a->getTimestampDevice();
                if(apart < std::chrono::milliseconds(1) && apart > -std::chrono::milliseconds(1)) {
                    fused = f;
                    aligned = a;
                }
            }
        }
    }
    bool timedOut = false;
    const auto stereoDepth = run.stereo->get<ImgFrame>(2 * test::patience(), timedOut);
    ASSERT_TRUE(fused && aligned && stereoDepth) << "no fused and aligned ToF picture of one capture, or no stereo depth (" << fusedSeen.size() << " fused, "
                                                 << alignedSeen.size() << " aligned seen)\n"
                                                 << emulator->log();
    run.pipeline.stop();
    // The aligned ToF picture is of the ToF sensor's capture, in the fused picture's view.
    EXPECT_EQ(aligned->getWidth(), fused->getWidth());
    EXPECT_EQ(aligned->getHeight(), fused->getHeight());
    EXPECT_EQ(aligned->getInstanceNum(), fused->getInstanceNum());
    EXPECT_TRUE(aligned->transformation.isEqualTransformation(fused->transformation));

    // The fused depth also where the aligned ToF depth has a value: the sides of the view, which
    // the ToF sensor does not see, left out.
    ImgFrame fusedWhereToF;  // a copy of the frame would share its pixels
    fusedWhereToF.setMetadata(*fused);
    cv::Mat masked = fused->getCvFrame().clone();
    masked.setTo(0, aligned->getCvFrame() == 0);
    fusedWhereToF.setCvFrame(masked, ImgFrame::Type::RAW16);

    const auto fusedErrors = surfaceErrors(*fused, Fps, emulator::SceneLayout::Card);
    const auto commonErrors = surfaceErrors(fusedWhereToF, Fps, emulator::SceneLayout::Card);
    const auto tofErrors = surfaceErrors(*aligned, Fps, emulator::SceneLayout::Card);
    const auto stereoErrors = surfaceErrors(*stereoDepth, Fps, emulator::SceneLayout::Card);
    std::cout << "plane  source           median |error|  within 1 %  within 2 %  pixels" << std::endl;
    for(const char* plane : {"card", "wall"}) {
        const std::pair<const char*, const std::map<std::string, SurfaceErrors>*> sources[] = {
            {"fused", &fusedErrors}, {"fused where ToF", &commonErrors}, {"ToF aligned", &tofErrors}, {"stereo", &stereoErrors}};
        for(const auto& [source, errors] : sources) {
            if(!errors->count(plane)) continue;
            const auto& e = errors->at(plane);
            std::printf("%-6s %-16s %11.2f mm %10.2f %% %10.2f %% %7zu\n", plane, source, e.medianMillimetres, e.withinOnePercent * 100, e.withinTwoPercent * 100,
                        e.measured);
        }
    }
    std::fflush(stdout);
    for(const char* plane : {"card", "wall"}) {
        SCOPED_TRACE(plane);
        ASSERT_TRUE(fusedErrors.count(plane) && commonErrors.count(plane) && tofErrors.count(plane) && stereoErrors.count(plane)) << "every source measures the plane";
        const auto &f = fusedErrors.at(plane), &c = commonErrors.at(plane), &t = tofErrors.at(plane), &s = stereoErrors.at(plane);
        ASSERT_GT(f.measured, 10000U);
        ASSERT_GT(t.measured, 10000U);
        EXPECT_LE(f.medianMillimetres, s.medianMillimetres);
        EXPECT_GE(f.withinTwoPercent, s.withinTwoPercent);
        // Where the ToF depth measures, the fused depth is better than the stereo depth and no
        // worse than the ToF depth: its median error at most the ToF's (a twentieth of a
        // millimetre spared for the whole millimetres both are sent in), as many pixels within
        // 1 % less a few at the card's edges, where the stereo depth is kept as the more precise;
        // over the whole view, with the sides only the stereo depth measures, within a third and
        // two millimetres of the ToF's.
        EXPECT_LT(c.medianMillimetres, s.medianMillimetres);
        EXPECT_LE(c.medianMillimetres, t.medianMillimetres + 0.05);
        EXPECT_GE(c.withinOnePercent, t.withinOnePercent - 0.002);
        EXPECT_LE(f.medianMillimetres, 1.33 * t.medianMillimetres + 2.0);
    }
}

// A ToF block and the cameras of a stereo pair at one rate, each behind it by its own scripted time
// (ToF about three periods, the right camera about five, the left one not at all): the slower
// sensors stride over slots, and the slots they take are among the faster ones', so every frame of
// the slowest has a left frame and a ToF frame of the same moment and a fusion of the three finds
// its pairs. Oracle: the device timestamps of the three streams.
TEST_F(Fusion, TheToFBlockBehindItsRateMeetsTheCamerasBehindTheirs) {
    constexpr float Fps = 5.0f;  // a period of 200 ms
    auto description = fusionDevice();
    description["sensorFaults"] = {{"slowSockets", {{"0", 500}, {"2", 1000}}}};
    auto d = open(description);
    Pipeline pipeline(d);
    auto tof = pipeline.create<node::ToFBase>();
    tof->build(CameraBoardSocket::CAM_A, ToFConfig::Profile::PROFILE_0, Fps);
    auto bound = d;
    auto left = pipeline.create<node::Camera>(bound);
    left->build(CameraBoardSocket::CAM_B, std::nullopt, Fps);
    auto right = pipeline.create<node::Camera>(bound);
    right->build(CameraBoardSocket::CAM_C, std::nullopt, Fps);
    auto tofQueue = tof->depth.createOutputQueue(64, false);
    auto leftQueue = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    auto rightQueue = right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)->createOutputQueue(64, false);
    pipeline.start();
    const test::CpuContention contention;
    std::vector<std::shared_ptr<ImgFrame>> slowest;
    while(slowest.size() < 6) {
        auto frame = test::nextMessage<ImgFrame>(*rightQueue, 2 * test::patience());
        ASSERT_TRUE(frame) << emulator->log();
        slowest.push_back(frame);
    }
    const auto stampOf = [](const ImgFrame& frame) { return std::chrono::duration_cast<std::chrono::nanoseconds>(frame.getTimestampDevice().time_since_epoch()).count(); };
    const auto last = stampOf(*slowest.back());
    // The moments a stream sent up to the slowest one's last, and its frame numbers (slots of the
    // scene's clock at the rate) after its first.
    struct Stream {
        std::set<std::int64_t> moments;
        std::vector<std::int64_t> slots;
    };
    const auto collect = [&](MessageQueue& queue) {
        Stream stream;
        while(stream.moments.empty() || *stream.moments.rbegin() < last) {
            auto frame = test::nextMessage<ImgFrame>(queue, 2 * test::patience());
            if(!frame) break;
            if(!stream.moments.empty()) stream.slots.push_back(frame->getSequenceNum());
            stream.moments.insert(stampOf(*frame));
        }
        return stream;
    };
    const Stream tofStream = collect(*tofQueue), leftStream = collect(*leftQueue);
    const bool contended = contention.contended();
    pipeline.stop();
    ASSERT_GE(tofStream.slots.size(), 2U) << emulator->log();
    ASSERT_FALSE(leftStream.moments.empty());
    // The ToF block's frames take more than two periods (500 ms scripted): it strides by four
    // slots at least, and a block that took whichever slot was due would not.
    for(const auto slot : tofStream.slots) EXPECT_EQ(slot % 4, 0) << "ToF frame " << slot;
    if(contended) {
        // Where tasks waited for a core much of the time, how far behind each sensor is measures the
        // scheduler, not the device.
        RecordProperty("meetingsUnchecked", "tasks waited for a core " + std::to_string(contention.share()) + " of the time");
        return;
    }
    // The first frame of each sensor is of the moment it started; from the second on they stride.
    std::size_t withToF = 0, withLeft = 0;
    for(std::size_t i = 1; i < slowest.size(); ++i) {
        const auto stamp = stampOf(*slowest[i]);
        withToF += tofStream.moments.count(stamp);
        withLeft += leftStream.moments.count(stamp);
    }
    // One frame of the five may miss a partner where the machine held a sensor up beyond its time.
    EXPECT_GE(withToF, slowest.size() - 2);
    EXPECT_GE(withLeft, slowest.size() - 2);
}

TEST_F(Fusion, TheDepthGroupPacesTheFusionByItsCameras) {
    auto d = open(fusionDevice());
    struct Case {
        const char* why;
        std::optional<float> requested;
        std::string error;
        float fusionFps;
    };
    const Case cases[] = {
        {"no rate asked: the cameras' 15 fps set the pace", std::nullopt, test::NoError, 15.0f},
        {"30 fps asked of cameras built at 15", 30.0f, "Depth: TOF_STEREO_FUSION camera left FPS (15) must not be below fusion FPS (30).", 0.0f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(d);
        auto bound = d;
        auto left = pipeline.create<node::Camera>(bound);
        left->build(CameraBoardSocket::CAM_B, std::nullopt, 15.0f);
        auto right = pipeline.create<node::Camera>(bound);
        right->build(CameraBoardSocket::CAM_C, std::nullopt, 15.0f);
        auto depth = pipeline.create<node::Depth>();
        depth->build(node::Depth::Algorithm::TOF_STEREO_FUSION, c.requested);
        EXPECT_EQ(test::errorOf([&] { depth->depth(); }), c.error);
        if(c.error == test::NoError) {
            ASSERT_TRUE(depth->tofStereoFusion);
            EXPECT_EQ(&depth->depth(), &depth->tofStereoFusion->depth);
            EXPECT_EQ(&depth->confidence(), &depth->tofStereoFusion->confidence);
            EXPECT_EQ(left->getMaxRequestedFps(), c.fusionFps);
        }
    }
}

}  // namespace
}  // namespace zel
