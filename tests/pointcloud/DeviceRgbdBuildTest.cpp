// The RGBD node's build forms against emulated devices of several platforms and camera sets: which
// outputs reach the colour and depth inputs (directly, through the depth source's own alignment or
// through an ImageAlign node), where Sync and ImageAlign run, the Sync threshold, and the refusals.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "support/EmulatedCamera.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/RGBD.hpp"

namespace zel {
namespace {

using node::RGBD;
using std::chrono::milliseconds;

enum class Kind { Qel2, Qel3, Qel4, ColourAndToF, MonoOnly };


nlohmann::json description(Kind kind) {
    switch(kind) {
        case Kind::Qel2:
            return nlohmann::json::object();
        case Kind::Qel3:
            return {{"platform", "QEL3"}};
        case Kind::Qel4:
            return {{"platform", "QEL4"}};
        case Kind::ColourAndToF:
            return {{"cameras",
                     {zel::test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 640, 480),
                      zel::test::describeCamera(CameraBoardSocket::CAM_C, "color", CameraSensorType::COLOR, 1920, 1080)}}};
        case Kind::MonoOnly:
            return {{"cameras",
                     {zel::test::describeCamera(CameraBoardSocket::CAM_A, "mono", CameraSensorType::MONO, 1280, 800),
                      zel::test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
                      zel::test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)}}};
    }
    return {};
}

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The links the RGBD node's wiring makes, as "Node.port -> Node.port" (a port of a map as "map/port"):
// those that end at the node's own Sync, at an ImageAlign, or at a depth source's alignment input.
// The RGBD's Sync is named "RGBD.sync" so that it is told apart from the Sync children of the depth
// nodes; links the depth sources make among their own children and cameras are theirs, not RGBD's.
std::set<std::string> rgbdLinksOf(const Pipeline& pipeline, const node::RGBD& rgbd) {
    std::set<std::string> links;
    const auto syncId = rgbd.sync->id;
    const auto nodeName = [&](Node::Id id) {
        if(id == syncId) return std::string("RGBD.sync");
        const auto node = pipeline.getNode(id);
        return std::string(node ? node->getName() : "?");
    };
    const auto port = [&](Node::Id id, const std::string& group, const std::string& name) {
        return nodeName(id) + "." + (group.empty() ? name : group + "/" + name);
    };
    for(const auto& c : pipeline.getConnections()) {
        const bool ours = c.inputId == syncId || nodeName(c.inputId) == "ImageAlign" || c.inputName == "inputAlignTo";
        if(ours && c.inputName != "inSync") links.insert(port(c.outputId, c.outputGroup, c.outputName) + " -> " + port(c.inputId, c.inputGroup, c.inputName));
    }
    return links;
}

std::vector<std::shared_ptr<node::ImageAlign>> alignNodesOf(const Pipeline& pipeline) {
    std::vector<std::shared_ptr<node::ImageAlign>> nodes;
    for(const auto& n : pipeline.getAllNodes()) {
        if(auto align = std::dynamic_pointer_cast<node::ImageAlign>(n)) nodes.push_back(align);
    }
    return nodes;
}

class DeviceRgbdBuild : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", zel::test::scaledMs(3000).c_str(), 0);
    }
    // One emulated device at a time (they share the link port), kept while the same kind is asked for.
    std::shared_ptr<Device> open(Kind kind) {
        if(devices.count(kind) == 0) devices.clear();
        auto& opened = devices[kind];
        if(!opened.device) {
            test::EmulatorOptions options;
            options.description = description(kind);
            opened.emulator = std::make_unique<test::Emulator>(options);
            opened.device = std::make_shared<Device>(opened.emulator->deviceInfo());
        }
        return opened.device;
    }
    void TearDown() override {
        devices.clear();
    }
    struct Opened {
        std::unique_ptr<test::Emulator> emulator;
        std::shared_ptr<Device> device;
        ~Opened() {
            device.reset();
            emulator.reset();
        }
    };
    std::map<Kind, Opened> devices;
};

enum class Source { Stereo, Neural, ToF };

// The links every ImageAlign wiring makes, for a depth output `depth` and the camera's request "0".
std::set<std::string> throughImageAlign(const std::string& depth) {
    return {"Camera.dynamicOutputs/0 -> RGBD.sync.inputs/inColorSync", "Camera.dynamicOutputs/0 -> ImageAlign.inputAlignTo",
            depth + " -> ImageAlign.input", "ImageAlign.outputAligned -> RGBD.sync.inputs/inDepthSync"};
}

// StereoDepth aligning its own depth to the colour output.
const std::set<std::string> kStereoAlignsItself = {"Camera.dynamicOutputs/0 -> RGBD.sync.inputs/inColorSync",
                                                   "Camera.dynamicOutputs/0 -> StereoDepth.inputAlignTo",
                                                   "StereoDepth.depth -> RGBD.sync.inputs/inDepthSync"};

// The ToF group's depth: on QEL2 the output of its host-side depth filter, elsewhere the block's own.
const std::string kToFFilteredDepth = "ImageFilters.output";
const std::string kToFBlockDepth = "ToF.depth";

TEST_F(DeviceRgbdBuild, CameraAndDepthSourceTable) {
    struct Case {
        const char* why;
        Kind kind;
        Source source;
        std::optional<float> fps;
        std::set<std::string> links;
        bool imageAlign;
        bool alignOnHost;
        bool syncOnHost;
        milliseconds threshold;  // when the Sync moves to the host
        std::string error;
    };
    const std::vector<Case> cases = {
        {"QEL2 stereo aligns its own depth", Kind::Qel2, Source::Stereo, std::nullopt, kStereoAlignsItself, false, false, false, {}, ""},
        {"QEL4 stereo goes through ImageAlign on the device", Kind::Qel4, Source::Stereo, 30.0f, throughImageAlign("StereoDepth.depth"), true, false, false, {}, ""},
        // The colour output is requested before the platform is looked at, so the camera keeps it.
        {"QEL3 stereo is refused", Kind::Qel3, Source::Stereo, std::nullopt, {}, false, false, false, {}, "Unsupported platform for RGBD with StereoDepth"},
        {"NeuralDepth on QEL4 through ImageAlign", Kind::Qel4, Source::Neural, std::nullopt, throughImageAlign("NeuralDepth.depth"), true, false, false, {}, ""},
        {"NeuralDepth off QEL4 is refused", Kind::Qel2, Source::Neural, std::nullopt, {}, false, false, false, {}, "NeuralDepth with RGBD currently only supported on QEL4 platform"},
        {"QEL2 ToF (filtered depth) at 30 fps: half a frame truncated to 16 ms", Kind::Qel2, Source::ToF, 30.0f, throughImageAlign(kToFFilteredDepth), true, true, true, milliseconds(16), ""},
        {"QEL2 ToF at 15 fps: 33 ms", Kind::Qel2, Source::ToF, 15.0f, throughImageAlign(kToFFilteredDepth), true, true, true, milliseconds(33), ""},
        {"QEL4 ToF (block depth) without a rate: 16 ms", Kind::Qel4, Source::ToF, std::nullopt, throughImageAlign(kToFBlockDepth), true, true, true, milliseconds(16), ""},
        {"QEL3 ToF at 20 fps: 25 ms", Kind::Qel3, Source::ToF, 20.0f, throughImageAlign(kToFBlockDepth), true, true, true, milliseconds(25), ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto device = open(c.kind);
        Pipeline pipeline(device);
        auto rgbd = pipeline.create<RGBD>();
        auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        RGBD::DepthSource source;
        switch(c.source) {
            case Source::Stereo:
                source = pipeline.create<node::StereoDepth>();
                break;
            case Source::Neural:
                source = pipeline.create<node::NeuralDepth>();
                break;
            case Source::ToF:
                source = pipeline.create<node::ToF>(device);
                break;
        }
        const auto before = rgbdLinksOf(pipeline, *rgbd);
        EXPECT_TRUE(before.empty()) << ::testing::PrintToString(before);
        const std::string error = errorOf([&] { EXPECT_EQ(rgbd->build(colour, source, {640, 400}, c.fps), rgbd); });
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
        EXPECT_EQ(rgbdLinksOf(pipeline, *rgbd), c.links);
        const auto aligns = alignNodesOf(pipeline);
        ASSERT_EQ(aligns.size(), c.imageAlign ? 1u : 0u);
        if(c.imageAlign) {
            EXPECT_EQ(aligns[0]->runOnHost(), c.alignOnHost);
            EXPECT_EQ(aligns[0]->getDevice(), device) << "ImageAlign is bound to the pipeline's device";
        }
        EXPECT_EQ(rgbd->sync->runOnHost(), c.syncOnHost);
        if(c.syncOnHost) {
            EXPECT_EQ(rgbd->sync->getSyncThreshold(), c.threshold);
        }
        if(c.error.empty() || c.source == Source::Stereo) {
            // The colour output was asked for the size given (a refused StereoDepth still asked).
            EXPECT_EQ(colour->dynamicOutputs.size(), 1u);
            EXPECT_EQ(colour->getMaxRequestedWidth(), 640u);
            EXPECT_EQ(colour->getMaxRequestedHeight(), 400u);
        } else {
            EXPECT_EQ(colour->dynamicOutputs.size(), 0u) << "refused before the colour request";
        }
    }
}

TEST_F(DeviceRgbdBuild, SourcesThatNeedADeviceAreRefusedOnAHostOnlyPipeline) {
    Pipeline pipeline(false);
    auto rgbd = pipeline.create<RGBD>();
    auto colour = std::make_shared<node::Camera>();
    EXPECT_EQ(errorOf([&] { rgbd->build(colour, RGBD::DepthSource(std::make_shared<node::ToF>(nullptr))); }), "RGBD with ToF requires device to be set");
    EXPECT_EQ(errorOf([&] { rgbd->build(colour, RGBD::DepthSource(std::make_shared<node::NeuralDepth>())); }),
              "RGBD with NeuralDepth requires device to be set");
    EXPECT_EQ(errorOf([&] { rgbd->build(true); }), "Pipeline is host only, cannot create device node");
    EXPECT_TRUE(rgbdLinksOf(pipeline, *rgbd).empty());
    EXPECT_TRUE(alignNodesOf(pipeline).empty());
    EXPECT_EQ(colour->dynamicOutputs.size(), 0u) << "refused before the colour request";
    // Without autocreate the node only returns itself.
    EXPECT_EQ(rgbd->build(false), rgbd);
}

TEST_F(DeviceRgbdBuild, ArgumentsThatCannotBeUsedAreRefusedBeforeAnythingIsWired) {
    auto device = open(Kind::Qel2);
    Pipeline pipeline(device);
    auto rgbd = pipeline.create<RGBD>();
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    const RGBD::DepthSource stereo(pipeline.create<node::StereoDepth>());
    struct Case {
        const char* why;
        std::function<void()> call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no camera", [&] { rgbd->build(nullptr, stereo, {640, 400}, std::nullopt); }, "RGBD: no camera given"},
        {"an empty depth source", [&] { rgbd->build(colour, RGBD::DepthSource(std::shared_ptr<node::StereoDepth>()), {640, 400}, std::nullopt); }, "RGBD: no depth source given"},
        {"a zero width", [&] { rgbd->build(colour, stereo, {0, 400}, std::nullopt); }, "RGBD: the colour size must be positive"},
        {"a negative height", [&] { rgbd->build(colour, stereo, {640, -1}, std::nullopt); }, "RGBD: the colour size must be positive"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(errorOf(c.call), c.error);
        EXPECT_TRUE(rgbdLinksOf(pipeline, *rgbd).empty());
        EXPECT_EQ(colour->dynamicOutputs.size(), 0u);
    }
}

// The Depth group aligns its own depth (Depth::setAlignTo) and RGBD takes the group's depth; a group
// that chose time of flight moves the Sync to the host with half a frame as its threshold.
TEST_F(DeviceRgbdBuild, DepthGroupAlignsToTheColourCamera) {
    struct Case {
        const char* why;
        Kind kind;
        node::Depth::Algorithm algorithm;
        std::optional<float> fps;
        std::set<std::string> links;
        bool syncOnHost;
        milliseconds threshold;
    };
    const std::vector<Case> cases = {
        // On QEL2 the group's StereoDepth aligns its own depth to the colour output.
        {"stereo on QEL2", Kind::Qel2, node::Depth::Algorithm::STEREO, 30.0f, kStereoAlignsItself, false, {}},
        // Time of flight goes through the group's own ImageAlign child, fed by the filtered depth.
        {"time of flight at 15 fps", Kind::ColourAndToF, node::Depth::Algorithm::TOF, 15.0f, throughImageAlign(kToFFilteredDepth), true, milliseconds(33)},
        {"time of flight without a rate", Kind::ColourAndToF, node::Depth::Algorithm::TOF, std::nullopt, throughImageAlign(kToFFilteredDepth), true, milliseconds(16)},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto device = open(c.kind);
        Pipeline pipeline(device);
        auto rgbd = pipeline.create<RGBD>();
        auto colour = pipeline.create<node::Camera>()->build(c.kind == Kind::ColourAndToF ? CameraBoardSocket::CAM_C : CameraBoardSocket::CAM_A);
        auto depth = pipeline.create<node::Depth>();
        depth->setAlgorithm(c.algorithm);
        ASSERT_EQ(errorOf([&] { rgbd->build(colour, RGBD::DepthSource(depth), {640, 400}, c.fps); }), "<no error>");
        EXPECT_EQ(depth->resolvedAlgorithm, c.algorithm);
        EXPECT_EQ(rgbdLinksOf(pipeline, *rgbd), c.links);
        EXPECT_EQ(rgbd->sync->runOnHost(), c.syncOnHost);
        if(c.syncOnHost) {
            EXPECT_EQ(rgbd->sync->getSyncThreshold(), c.threshold);
        }
        // RGBD took the group's depth, so the group is wired and takes no other alignment target now.
        EXPECT_EQ(errorOf([&] { depth->setAlignTo(*colour->requestOutput({320, 200})); }),
                  "Depth::setAlignTo must be called before the graph is wired (before first depth()/confidence() access).");
    }
}

TEST_F(DeviceRgbdBuild, AutocreateTable) {
    struct Case {
        const char* why;
        Kind kind;
        std::optional<float> fps;
        CameraBoardSocket colourSocket;
        std::set<std::string> links;
        bool imageAlign;
        bool syncOnHost;
        milliseconds threshold;
        float colourFps;  // the rate of the colour request
        std::string error;
    };
    const std::vector<Case> cases = {
        {"QEL2 stereo with the colour camera on CAM_A", Kind::Qel2, 20.0f, CameraBoardSocket::CAM_A, kStereoAlignsItself, false, false, {}, 20.0f, ""},
        {"QEL4 stereo through ImageAlign", Kind::Qel4, std::nullopt, CameraBoardSocket::CAM_A, throughImageAlign("StereoDepth.depth"), true, false, {}, 30.0f, ""},
        // The StereoDepth the node creates has no preset for QEL3 and says so; RGBD passes that on.
        {"QEL3 stereo: the StereoDepth's preset refuses the platform", Kind::Qel3, std::nullopt, CameraBoardSocket::CAM_A, {}, false, false, {}, 0.0f, "Unsupported platform: QEL3"},
        {"a ToF camera without a rate runs at 30", Kind::ColourAndToF, std::nullopt, CameraBoardSocket::CAM_C, throughImageAlign(kToFFilteredDepth), true, true, milliseconds(16), 30.0f, ""},
        {"a ToF camera at 15 fps", Kind::ColourAndToF, 15.0f, CameraBoardSocket::CAM_C, throughImageAlign(kToFFilteredDepth), true, true, milliseconds(33), 15.0f, ""},
        {"no colour-capable camera: the camera is built on CAM_A", Kind::MonoOnly, std::nullopt, CameraBoardSocket::CAM_A, kStereoAlignsItself, false, false, {}, 30.0f, ""},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto device = open(c.kind);
        Pipeline pipeline(device);
        auto rgbd = pipeline.create<RGBD>();
        const std::string error = errorOf([&] { EXPECT_EQ(rgbd->build(true, node::StereoDepth::PresetMode::DEFAULT, {640, 400}, c.fps), rgbd); });
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
        EXPECT_EQ(rgbdLinksOf(pipeline, *rgbd), c.links);
        const auto aligns = alignNodesOf(pipeline);
        ASSERT_EQ(aligns.size(), c.imageAlign ? 1u : 0u);
        if(c.imageAlign) {
            EXPECT_EQ(aligns[0]->runOnHost(), c.syncOnHost) << "ImageAlign runs on the host exactly with a ToF camera";
        }
        EXPECT_EQ(rgbd->sync->runOnHost(), c.syncOnHost);
        if(c.syncOnHost) {
            EXPECT_EQ(rgbd->sync->getSyncThreshold(), c.threshold);
        }
        if(!c.error.empty()) continue;
        std::shared_ptr<node::Camera> colour;
        for(const auto& conn : pipeline.getConnections()) {
            if(conn.inputName == "inColorSync") colour = std::dynamic_pointer_cast<node::Camera>(pipeline.getNode(conn.outputId));
        }
        ASSERT_TRUE(colour);
        EXPECT_EQ(colour->getBoardSocket(), c.colourSocket);
        EXPECT_FLOAT_EQ(colour->getMaxRequestedFps(), c.colourFps);
        EXPECT_EQ(colour->getMaxRequestedWidth(), 640u);
        EXPECT_EQ(colour->getMaxRequestedHeight(), 400u);
        // The ToF camera the node built runs at the colour request's rate, on the ToF socket.
        std::size_t tofGroups = 0;
        for(const auto& n : pipeline.getAllNodes()) {
            if(auto tof = std::dynamic_pointer_cast<node::ToF>(n)) {
                ++tofGroups;
                EXPECT_FLOAT_EQ(tof->tofBaseNode.properties.fps, c.colourFps);
                EXPECT_EQ(tof->tofBaseNode.properties.boardSocket, CameraBoardSocket::CAM_A);
            }
        }
        EXPECT_EQ(tofGroups, c.syncOnHost ? 1u : 0u) << "a ToF group exactly where the device has a ToF camera";
    }
}

}  // namespace
}  // namespace zel
