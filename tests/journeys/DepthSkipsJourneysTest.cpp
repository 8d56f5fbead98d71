// The depth nodes off the default path on the emulated device, each meeting a fault every pair (or
// ToF frame) meets alike: a covered sensor, whose frames come without a picture, or cameras of two
// sizes. The node says why it skips them once, not once a pair, and once more after a configuration
// it takes; the words are the device's log records under the node's name.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/EmulatedCamera.hpp"
#include "support/EmulatedDeviceTest.hpp"
#include "support/ExpectMessage.hpp"
#include "support/NodeWords.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/GPUStereo.hpp"
#include "zelvio/pipeline/node/NeuralDepth.hpp"
#include "zelvio/pipeline/node/NeuralNetwork.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/ToF.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"

namespace zel {
namespace {

constexpr float Fps = 10.0f;
// Pairs that pass the node after it first said why it skips them.
constexpr int PairsAfter = 10;

// What a case wired: the node whose words are counted, a queue that receives a frame for each
// pair the node meets, and the sending of a configuration to nodes that take one.
struct Wired {
    ThreadedNode* node = nullptr;
    std::shared_ptr<MessageQueue> pace;
    std::function<void()> configure;
};

struct SkipCase {
    const char* why;
    const char* device;
    // The node's name in the device's log, and the reason it gives for each pair.
    const char* source;
    const char* reason;
    std::function<Wired(Pipeline&)> wire;
};

const char* const Pictureless = "ImgFrame doesn't have enough data";

// "QEL4": the built-in cameras on a QEL4 device that runs every depth node; "QEL4, right camera
// covered": the same with the right mono camera's frames without a picture. "QEL3, ToF covered": a
// ToF sensor beside the pair, its frames without a picture.
nlohmann::json described(const std::string& name) {
    if(name == "QEL3, ToF covered") {
        return {{"platform", "QEL3"},
                {"cameras",
                 {test::describeCamera(CameraBoardSocket::CAM_A, "tof", CameraSensorType::TOF, 640, 480),
                  test::describeCamera(CameraBoardSocket::CAM_B, "left", CameraSensorType::MONO, 1280, 800),
                  test::describeCamera(CameraBoardSocket::CAM_C, "right", CameraSensorType::MONO, 1280, 800)}},
                {"sensorFaults", {{"emptyFrameSockets", {0}}}}};
    }
    nlohmann::json d = {{"platform", "QEL4"}, {"neuralDepth", true}, {"gpu", true}, {"supportedModels", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
    if(name == "QEL4, right camera covered") d["sensorFaults"] = {{"emptyFrameSockets", {2}}};
    return d;
}

struct Pair {
    Node::Output* left;
    Node::Output* right;
};

Pair cameras(Pipeline& pipeline, std::uint32_t width = 640, std::uint32_t height = 400) {
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    return {left->requestOutput({width, height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps),
            right->requestOutput({width, height}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps)};
}

std::shared_ptr<MessageQueue> paceOf(Node::Output& output) {
    return output.createOutputQueue(4, false);
}

template <typename Config>
std::function<void()> sender(Node::Input& input, const Config& config) {
    auto queue = input.createInputQueue();
    return [queue, config] { queue->send(std::make_shared<Config>(config)); };
}

const SkipCase skipCases[] = {
    {"Rectification on the device, the right frames without a picture", "QEL4, right camera covered", "Rectification", Pictureless,
     [](Pipeline& p) {
         const auto pair = cameras(p);
         auto rectification = p.create<node::Rectification>();
         rectification->setRunOnHost(false);
         pair.left->link(rectification->input1);
         pair.right->link(rectification->input2);
         return Wired{rectification.get(), paceOf(rectification->passthrough1), nullptr};
     }},
    {"Vpp painting into the pair, configured while it runs", "QEL4, right camera covered", "Vpp", Pictureless,
     [](Pipeline& p) {
         const auto pair = cameras(p);
         auto vpp = p.create<node::Vpp>();
         // The left picture stands in for the disparity and the confidence: the right frame's
         // missing picture stops every group first.
         vpp->build(*pair.left, *pair.right, *pair.left, *pair.left);
         return Wired{vpp.get(), paceOf(*pair.left), sender(vpp->inputConfig, *vpp->initialConfig)};
     }},
    {"GPUStereo fed a pair of two sizes", "QEL4", "GPUStereo", "stereo pair must be two grey images of one size",
     [](Pipeline& p) {
         auto left = p.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
         auto right = p.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
         auto* leftOut = left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
         auto* rightOut = right->requestOutput({320, 200}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, Fps);
         auto gpu = p.create<node::GPUStereo>();
         gpu->build(*leftOut, *rightOut);
         return Wired{gpu.get(), paceOf(*leftOut), nullptr};
     }},
    {"ToFDepthConfidenceFilter on the device, the ToF frames without a picture, configured while it runs", "QEL3, ToF covered", "DepthConfidenceFilter",
     "shorter than its size",
     [](Pipeline& p) {
         auto tof = p.create<node::ToF>(p.getDefaultDevice())->build(CameraBoardSocket::AUTO, ToFConfig::Profile::PROFILE_1, Fps);
         auto filter = p.create<node::ToFDepthConfidenceFilter>();
         filter->setRunOnHost(false);
         filter->initialConfig->confidenceThreshold = 3000.0f;
         tof->depth.link(filter->depth);
         tof->amplitude.link(filter->amplitude);
         return Wired{filter.get(), paceOf(tof->depth), sender(filter->inputConfig, *filter->initialConfig)};
     }},
};

class DepthSkipsJourneys : public test::OnEmulatedDevices {};

TEST_F(DepthSkipsJourneys, APairsFaultIsSaidOnceUntilTheNextConfiguration) {
    for(const auto& c : skipCases) {
        SCOPED_TRACE(c.why);
        use(c.device, described(c.device));
        if(HasFatalFailure()) return;
        Pipeline pipeline(device);
        const Wired wired = c.wire(pipeline);
        test::NodeWords words(*device, *wired.node, c.source);
        const auto pairsPass = [&](int count) {
            for(int i = 0; i < count; ++i) test::expectMessage<ImgFrame>(*wired.pace, "a frame of a pair the node met");
        };
        try {
            pipeline.start();
            if(!words.said(c.reason)) {
                ADD_FAILURE() << "the node never said why it skips the pairs\n" << words.all() << emulator->log();
                pipeline.stop();
                continue;
            }
            pairsPass(PairsAfter);
            EXPECT_EQ(words.count(c.reason), 1u) << words.all();
            EXPECT_EQ(words.count("skipped, and the pairs after it for the same reason"), 1u) << words.all();
            if(wired.configure) {
                wired.configure();
                EXPECT_TRUE(test::waitUntil([&] { return words.count(c.reason) >= 2; }, 2 * test::patience())) << words.all();
                pairsPass(PairsAfter);
                EXPECT_EQ(words.count(c.reason), 2u) << words.all();
            }
        } catch(const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << emulator->log();
        }
        pipeline.stop();
    }
}

// NeuralDepth is reached by a pair only through its rectification, which re-samples every pair to
// the model's size and so reads its pictures first: a camera's fault is said there. The one pair
// that passes the rectification unread is one it need not re-sample: rectification off, both
// frames of the model's size and of one camera matrix. An application that sends such pairs from
// the host with pictures shorter than their size (a frame whose size was set but whose picture
// was not) reaches the node itself, which says so once for the whole run.
TEST_F(DepthSkipsJourneys, NeuralDepthSaysOnceWhyItSkipsTheApplicationsPairs) {
    use("QEL4", described("QEL4"));
    if(HasFatalFailure()) return;
    const auto [width, height] = node::NeuralDepth::getInputSize(DeviceModelZoo::NEURAL_DEPTH_SMALL);
    Pipeline pipeline(device);
    auto neural = pipeline.create<node::NeuralDepth>();
    neural->neuralNetwork->setModelFromDeviceZoo(DeviceModelZoo::NEURAL_DEPTH_SMALL);
    neural->rectification->setOutputSize(static_cast<unsigned>(width), static_cast<unsigned>(height));
    neural->setRectification(false);
    auto left = neural->left.createInputQueue();
    auto right = neural->right.createInputQueue();
    auto met = neural->rectification->passthrough1.createOutputQueue(4, false);
    test::NodeWords words(*device, *neural, "NeuralDepth");
    const auto send = [&](std::int64_t sequence) {
        const auto stamp = std::chrono::steady_clock::now();
        for(const auto& [queue, socket] : {std::pair{left, CameraBoardSocket::CAM_B}, std::pair{right, CameraBoardSocket::CAM_C}}) {
            auto frame = std::make_shared<ImgFrame>();
            frame->setType(ImgFrame::Type::GRAY8);
            frame->setSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
            frame->setStride(static_cast<std::uint32_t>(width));
            frame->setSourceSize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
            // One camera matrix for both, the left 7.5 cm left of the right: a pair that needs no re-sampling.
            const Point3f offset(socket == CameraBoardSocket::CAM_B ? -7.5f : 0.0f, 0.0f, 0.0f);
            frame->transformation.setExtrinsics(Extrinsics({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, offset, CameraBoardSocket::CAM_C, LengthUnit::CENTIMETER));
            frame->setData(std::vector<std::uint8_t>(64, 128));  // a row's worth, not a picture
            frame->setInstanceNum(static_cast<std::uint32_t>(socket));
            frame->setSequenceNum(sequence);
            frame->setTimestamp(stamp);
            frame->setTimestampDevice(stamp);
            queue->send(frame);
        }
    };
    pipeline.start();
    std::int64_t sequence = 0;
    const auto pairsMet = [&](int count) {
        for(int i = 0; i < count; ++i) {
            send(sequence++);
            test::expectMessage<ImgFrame>(*met, "a pair the node met");
        }
    };
    try {
        // A pair at a time until the node speaks: the first pairs may reach it before its network runs.
        const bool said = test::waitUntil(
            [&] {
                pairsMet(1);
                return words.count("ImgFrame doesn't have enough data") > 0;
            },
            2 * test::patience());
        ASSERT_TRUE(said) << "the node never said why it skips the pairs\n" << words.all() << emulator->log();
        pairsMet(PairsAfter);
        EXPECT_EQ(words.count("ImgFrame doesn't have enough data"), 1u) << words.all();
        EXPECT_EQ(words.count("NeuralDepth"), 1u) << words.all();
        EXPECT_EQ(words.count("skipped, and the pairs after it for the same reason"), 1u) << words.all();
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << emulator->log();
    }
    pipeline.stop();
}

}  // namespace
}  // namespace zel
