// One emulated device, pipelines one after another: each is built, started, read and stopped, and
// the next one, different in its nodes, sizes and streams, must see only its own configuration: no
// stream, camera setting or node of the one before. Ends with the first pipeline once more, and with
// a stopped pipeline changed and started again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/QuietDevice.hpp"
#include "support/Emulator.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"

namespace zel {
namespace {

const auto Deadline = 2 * test::patience();

// What one output of a pipeline must deliver.
struct Expected {
    std::uint32_t width, height;
    ImgFrame::Type type;
    CameraBoardSocket socket;
};

struct Built {
    std::vector<std::shared_ptr<MessageQueue>> queues;
    std::vector<Expected> expected;
    std::shared_ptr<MessageQueue> encoded;  // an encoder's frames, when the pipeline has one
    std::uint32_t encodedWidth = 0, encodedHeight = 0;
};

using Builder = std::function<Built(Pipeline&)>;

Built stereoAndColour(Pipeline& pipeline) {
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto left = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_B);
    auto right = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto stereo = pipeline.create<node::StereoDepth>();
    stereo->setExtendedDisparity(true);
    left->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->left);
    right->requestOutput({640, 400}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->link(stereo->right);
    Built built;
    built.queues.push_back(stereo->depth.createOutputQueue(4, false));
    // Depth is seen from the right camera unless told otherwise.
    built.expected.push_back({640, 400, ImgFrame::Type::RAW16, CameraBoardSocket::CAM_C});
    built.queues.push_back(colour->requestOutput({1280, 720}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false));
    built.expected.push_back({1280, 720, ImgFrame::Type::NV12, CameraBoardSocket::CAM_A});
    return built;
}

Built encoderAndMono(Pipeline& pipeline) {
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto mono = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_C);
    auto video = colour->requestOutput({320, 180}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 15.0f);
    auto encoder = pipeline.create<node::VideoEncoder>();
    encoder->setDefaultProfilePreset(15.0f, VideoEncoderProperties::Profile::H265_MAIN);
    encoder->build(*video);
    Built built;
    built.queues.push_back(mono->requestOutput({400, 250}, ImgFrame::Type::GRAY8, ImgResizeMode::STRETCH, 15.0f)->createOutputQueue(4, false));
    built.expected.push_back({400, 250, ImgFrame::Type::GRAY8, CameraBoardSocket::CAM_C});
    built.queues.push_back(colour->requestOutput({256, 144}, ImgFrame::Type::BGR888i, ImgResizeMode::CROP, 15.0f)->createOutputQueue(4, false));
    built.expected.push_back({256, 144, ImgFrame::Type::BGR888i, CameraBoardSocket::CAM_A});
    built.encoded = encoder->out.createOutputQueue(4, false);
    built.encodedWidth = 320;
    built.encodedHeight = 180;
    return built;
}

class RestartJourneys : public ::testing::Test {
   protected:
    void SetUp() override {
        test::quietDevice();
        emulator = std::make_unique<test::Emulator>();
    }
    void TearDown() override {
        emulator.reset();
    }

    // Three rounds of every output of `built`, each frame as expected.
    void expectFrames(const Built& built) {
        for(int round = 0; round < 3; ++round) {
            for(std::size_t i = 0; i < built.queues.size(); ++i) {
                SCOPED_TRACE("output " + std::to_string(i));
                bool timedOut = false;
                const auto frame = built.queues[i]->get<ImgFrame>(Deadline, timedOut);
                ASSERT_TRUE(frame) << (timedOut ? "no frame before the deadline" : "not a frame") << "\n" << emulator->log();
                EXPECT_EQ(frame->getWidth(), built.expected[i].width);
                EXPECT_EQ(frame->getHeight(), built.expected[i].height);
                EXPECT_EQ(frame->getType(), built.expected[i].type);
                EXPECT_EQ(frame->getInstanceNum(), static_cast<std::uint32_t>(built.expected[i].socket));
            }
            if(built.encoded) {
                bool timedOut = false;
                const auto coded = built.encoded->get<EncodedFrame>(Deadline, timedOut);
                ASSERT_TRUE(coded) << "no encoded frame\n" << emulator->log();
                EXPECT_EQ(coded->getProfile(), EncodedFrame::Profile::HEVC);
                EXPECT_EQ(coded->getWidth(), built.encodedWidth);
                EXPECT_EQ(coded->getHeight(), built.encodedHeight);
            }
        }
    }

    // The streams the device serves while a pipeline runs, by name.
    std::vector<std::string> deviceStreams() {
        std::vector<std::string> names;
        const auto status = emulator->control().status();
        if(status.contains("nodes") && status["nodes"].contains("streams")) {
            for(const auto& [name, stream] : status["nodes"]["streams"].items()) names.push_back(name);
        }
        return names;
    }

    std::unique_ptr<test::Emulator> emulator;
};

TEST_F(RestartJourneys, EachPipelineOnTheSameDeviceSeesOnlyItsOwnConfiguration) {
    const struct {
        const char* why;
        Builder build;
    } rounds[] = {
        {"stereo depth and a colour stream", stereoAndColour},
        {"a different pipeline: an encoder, two other sizes and types, no stereo", encoderAndMono},
        {"the first pipeline again", stereoAndColour},
    };
    for(const auto& round : rounds) {
        SCOPED_TRACE(round.why);
        ASSERT_TRUE(emulator->waitListening()) << emulator->log();
        auto device = std::make_shared<Device>(emulator->deviceInfo());
        Pipeline pipeline(device);
        const auto built = round.build(pipeline);
        pipeline.start();
        expectFrames(built);
        // The device serves this pipeline's streams to the host and none of the last one's.
        const auto streams = deviceStreams();
        EXPECT_EQ(streams.size(), built.queues.size() + (built.encoded ? 1u : 0u)) << "streams the device writes to the host";
        pipeline.stop();
    }
}

// A stopped pipeline the application changes (another output, another size) and starts again:
// either it runs with its new configuration or the start says in words why not; never a hang,
// and the device serves the next pipeline afterwards.
TEST_F(RestartJourneys, AStoppedPipelineChangedAndStartedAgain) {
    auto device = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline pipeline(device);
    auto colour = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto first = colour->requestOutput({640, 360}, ImgFrame::Type::NV12, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    pipeline.start();
    bool timedOut = false;
    ASSERT_TRUE(first->get<ImgFrame>(Deadline, timedOut)) << emulator->log();
    pipeline.stop();

    std::string outcome;
    try {
        auto added = colour->requestOutput({320, 180}, ImgFrame::Type::GRAY8, ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
        pipeline.start();
        const auto frame = added->get<ImgFrame>(Deadline, timedOut);
        if(!frame) {
            outcome = timedOut ? "no frame before the deadline" : "not a frame";
        } else {
            EXPECT_EQ(frame->getWidth(), 320u);
            EXPECT_EQ(frame->getType(), ImgFrame::Type::GRAY8);
        }
    } catch(const std::exception& e) {
        outcome = e.what();
        EXPECT_FALSE(outcome.empty()) << "an error without a text";
    }
    pipeline.stop();
    EXPECT_EQ(outcome.find("deadline"), std::string::npos) << outcome << "\n" << emulator->log();

    ASSERT_TRUE(emulator->waitListening()) << emulator->log();
    auto next = std::make_shared<Device>(emulator->deviceInfo());
    Pipeline after(next);
    const auto built = encoderAndMono(after);
    after.start();
    expectFrames(built);
    after.stop();
}

}  // namespace
}  // namespace zel
