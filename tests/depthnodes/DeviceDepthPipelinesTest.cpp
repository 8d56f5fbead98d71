// Depth pipelines off the default path on one emulated QEL4 device with neural depth: each one either
// delivers depth or fails with an error saying why, and the same emulator process then serves the
// next pipeline (a plain camera stream that must deliver a frame). Before, some of these took the
// emulated device down with an exception out of a node's thread.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Depth.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

namespace zel {
namespace {

using node::Depth;

const auto Deadline = 2 * test::patience();
const std::pair<std::uint32_t, std::uint32_t> PairSize{640, 400};

// Builds a pipeline on `pipeline` and returns the output whose frames show that it runs.
using Builder = std::function<Node::Output&(Pipeline& pipeline)>;

std::pair<Node::Output*, Node::Output*> stereoPair(Pipeline& pipeline) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    return {left->requestOutput(PairSize, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f),
            right->requestOutput(PairSize, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)};
}

class DeviceDepthPipelines : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
        setenv("ZELVIO_SEARCH_TIMEOUT", test::scaledMs(3000).c_str(), 0);
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}, {"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
        emulator = std::make_unique<test::Emulator>(options);
    }

    // Runs the pipeline `build` makes on a fresh connection: "" when a frame came out, else the error.
    std::string run(const Builder& build) {
        if(!emulator->waitListening()) return "the emulator no longer listens";
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        std::string outcome;
        try {
            auto queue = build(pipeline).createOutputQueue(4, false);
            pipeline.start();
            bool timedOut = false;
            const auto frame = queue->get<ImgFrame>(Deadline, timedOut);
            if(!frame) outcome = timedOut ? "no frame before the deadline" : "not a frame";
        } catch(const std::exception& e) {
            outcome = e.what();
            if(outcome.empty()) outcome = "an error without a text";
        }
        pipeline.stop();
        return outcome;
    }

    void TearDown() override {
        emulator.reset();
    }

    std::unique_ptr<test::Emulator> emulator;
};

TEST_F(DeviceDepthPipelines, EachRunsOrFailsClearlyAndTheDeviceServesTheNext) {
    struct Case {
        const char* why;
        Builder build;
    };
    const std::vector<Case> cases{
        {"stereo on a pair it does not rectify: no original frames travel in its group",
         [](Pipeline& pipeline) -> Node::Output& {
             const auto [left, right] = stereoPair(pipeline);
             auto stereo = pipeline.create<node::StereoDepth>();
             stereo->setRectification(false);
             left->link(stereo->left);
             right->link(stereo->right);
             return stereo->depth;
         }},
        {"Vpp given depth where it expects disparity",
         [](Pipeline& pipeline) -> Node::Output& {
             const auto [left, right] = stereoPair(pipeline);
             auto stereo = pipeline.create<node::StereoDepth>();
             left->link(stereo->left);
             right->link(stereo->right);
             auto vpp = pipeline.create<node::Vpp>();
             vpp->build(stereo->rectifiedLeft, stereo->rectifiedRight, stereo->depth, stereo->confidenceMap);
             return vpp->leftOut;
         }},
        {"the depth group with neural-assisted stereo",
         [](Pipeline& pipeline) -> Node::Output& {
             auto depth = pipeline.create<Depth>();
             depth->build(Depth::Algorithm::NEURAL_ASSISTED_STEREO, 10.0f, PairSize);
             return depth->depth();
         }},
        {"the depth group choosing for itself on a neural-capable device",
         [](Pipeline& pipeline) -> Node::Output& {
             auto depth = pipeline.create<Depth>();
             depth->build(10.0f);
             return depth->depth();
         }},
    };
    const Builder camera = [](Pipeline& pipeline) -> Node::Output& {
        return *pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A)->requestOutput({320, 200}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f);
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto outcome = run(c.build);
        // Either depth came out, or the host was told why not, in words.
        EXPECT_TRUE(outcome.empty() || outcome.find("deadline") == std::string::npos) << outcome << "\n" << emulator->log();
        EXPECT_NO_THROW(emulator->control().status()) << "the emulator process is gone:\n" << emulator->log();
        EXPECT_EQ(run(camera), "") << "the next pipeline on the same emulator:\n" << emulator->log();
    }
}

}  // namespace
}  // namespace zel
