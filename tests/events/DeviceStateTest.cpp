// Pipeline state end to end against the emulated device: a device camera feeding a host node, with
// the device-side aggregation node run by the emulator. Its statistics come from the device nodes'
// own trace events, so both sides' nodes must appear with real timings.
#include <gtest/gtest.h>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/ThreadedNode.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/PipelineStateMerge.hpp"
#include "zelvio/pipeline/node/internal/PipelineEventAggregation.hpp"

namespace {

using namespace zel;
using namespace std::chrono_literals;
using node::internal::PipelineEventAggregation;

class Drain : public NodeCRTP<node::ThreadedHostNode, Drain> {
   public:
    static constexpr const char* NAME = "Drain";
    void run() override {
        while(mainLoop()) in.get();
    }
    Input in{*this, {"in", "", true, 4, {{DatatypeEnum::Buffer, true}}, false}};
};

struct DevicePipeline : ::testing::Test {
    void start(const nlohmann::json& description = nlohmann::json::object()) {
        test::EmulatorOptions options;
        options.description = description;
        emulator = std::make_unique<test::Emulator>(options);
        device = std::make_shared<Device>(emulator->deviceInfo());
        pipeline = std::make_unique<Pipeline>(device);
        camera = pipeline->create<node::Camera>()->build(CameraBoardSocket::CAM_A);
        drain = pipeline->create<Drain>();
        camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->link(drain->in);
        pipeline->enablePipelineDebugging();
        pipeline->start();
    }
    void TearDown() override {
        if(pipeline) pipeline->stop();
    }
    std::unique_ptr<test::Emulator> emulator;
    std::shared_ptr<Device> device;
    std::unique_ptr<Pipeline> pipeline;
    std::shared_ptr<node::Camera> camera;
    std::shared_ptr<Drain> drain;
};

TEST_F(DevicePipeline, BothSidesReportTheirNodes) {
    start();
    auto api = pipeline->getPipelineState();
    const auto cameraId = camera->id;
    const auto drainId = drain->id;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto s = api.detailed();
            return s.nodeStates.count(cameraId) && s.nodeStates.count(drainId) && s.nodeStates.at(cameraId).mainLoopTiming.fps > 0.0f
                   && s.nodeStates.at(drainId).mainLoopTiming.fps > 0.0f;
        },
        test::patience(),
        100ms))
        << "no state with both sides' loop rates";

    const auto detailed = api.detailed();
    const auto& cameraState = detailed.nodeStates.at(cameraId);
    EXPECT_FALSE(cameraState.outputStates.empty()) << "the device camera's sends are reported";
    EXPECT_TRUE(detailed.nodeStates.at(drainId).inputStates.count("in"));

    // The host aggregation takes the events of the bridge's host reader too, under its name and id.
    std::shared_ptr<PipelineEventAggregation> hostAggregation;
    for(const auto& n : pipeline->getAllNodes()) {
        auto a = std::dynamic_pointer_cast<PipelineEventAggregation>(n);
        if(a && a->runOnHost()) hostAggregation = a;
    }
    ASSERT_TRUE(hostAggregation);
    bool bridgeInput = false;
    for(const auto& n : pipeline->getAllNodes()) {
        if(std::string(n->getName()) == "XLinkInHost" && hostAggregation->inputs.has(fmt::format("XLinkInHost - {}", n->id))) bridgeInput = true;
    }
    EXPECT_TRUE(bridgeInput);

    EXPECT_TRUE(api.outputs().at(cameraId).size() >= 1);
    EXPECT_TRUE(api.inputs().count(drainId));
    EXPECT_TRUE(api.otherTimings().count(cameraId));
    EXPECT_FALSE(api.node(cameraId).events().empty()) << "device-side durations";
    try {
        api.node(cameraId).inputs("nothere");
        ADD_FAILURE() << "no error";
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("Input name nothere not found in NodeState for node ID {}", cameraId));
    }
}

// A device node's loop passes are reported in two sections, as the host's nodes report theirs: the
// wait for its inputs (only a node with linked inputs has one) and the sends of its outputs. Their
// statistics and the node's state come from those sections alone.
TEST(DeviceNodeSections, WaitsAndSendsOfDeviceNodesHaveTheirTimings) {
    test::Emulator emulator;
    auto device = std::make_shared<Device>(emulator.deviceInfo());
    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto manip = pipeline.create<node::ImageManip>();
    manip->initialConfig->addFlipHorizontal();
    auto drain = pipeline.create<Drain>();
    camera->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 15.0f)->link(manip->inputImage);
    manip->out.link(drain->in);
    pipeline.enablePipelineDebugging();
    pipeline.start();
    auto api = pipeline.getPipelineState();
    const auto ready = [&](const PipelineState& s) {
        return s.nodeStates.count(camera->id) && s.nodeStates.count(manip->id) && s.nodeStates.at(manip->id).inputsGetTiming.fps > 0.0f
               && s.nodeStates.at(manip->id).outputsSendTiming.fps > 0.0f && s.nodeStates.at(camera->id).outputsSendTiming.fps > 0.0f;
    };
    PipelineState state;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            state = api.summary();
            return ready(state);
        },
        test::patience(),
        100ms))
        << "no state with the device nodes' input and output sections";
    const auto& manipState = state.nodeStates.at(manip->id);
    const auto& cameraState = state.nodeStates.at(camera->id);
    // The manipulator waits for each frame (rates and durations come from the sections alone; the
    // ready check above saw both rates).
    EXPECT_GT(manipState.inputsGetTiming.durationStats.maxMicros, 0u);
    EXPECT_LE(manipState.inputsGetTiming.durationStats.minMicros, manipState.mainLoopTiming.durationStats.maxMicros);
    // The camera has no linked input: it reports no wait for inputs.
    EXPECT_EQ(cameraState.inputsGetTiming.fps, 0.0f);
    EXPECT_EQ(cameraState.inputsGetTiming.durationStats.maxMicros, 0u);
    // Between sections a node is waiting (1), working (2) or sending (3); never the initial 0.
    EXPECT_GE(manipState.state, 1);
    EXPECT_LE(manipState.state, 3);
    pipeline.stop();
}

TEST_F(DevicePipeline, ASilentDeviceSideEndsTheQueryWithAnError) {
    start({{"pipelineStateDelayMs", -1}});
    pipeline->setPipelineStateTimeout(test::scaled(1000ms));
    auto api = pipeline->getPipelineState();
    try {
        api.summary();
        ADD_FAILURE() << "an answer without the device side";
    } catch(const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No pipeline state arrived within"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(pipeline->isRunning());
}

}  // namespace
