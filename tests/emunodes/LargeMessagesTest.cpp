// Messages from the host larger than a host stream's first write size (5,294,080 bytes): the host
// writer reopens its stream with the larger size, the emulated device's stream input follows it to
// the reopened stream, and the messages after it (small again) still arrive; over TCP loopback and
// over the shared-memory socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/Gate.hpp"

namespace {

using namespace std::chrono;
using zel::ImgFrame;

constexpr std::size_t FirstWriteSize = 5294080;
const auto Deadline = 2 * zel::test::patience();

// Bytes that differ from message to message and from place to place, so a lost or shifted piece shows.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for(auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

bool sameBytes(const zel::Buffer& message, const std::vector<std::uint8_t>& expected) {
    const auto data = message.getData();
    return data.size() == expected.size() && std::equal(data.begin(), data.end(), expected.begin());
}

std::shared_ptr<ImgFrame> nv12(std::uint32_t width, std::uint32_t height, std::int64_t sequence) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setType(ImgFrame::Type::NV12);
    frame->setSize(width, height);
    frame->setStride(width);
    frame->setSequenceNum(sequence);
    frame->setData(pattern(std::size_t{width} * height * 3 / 2, static_cast<std::uint32_t>(sequence)));
    return frame;
}

struct Transport {
    const char* name;
    bool shm;
};

std::ostream& operator<<(std::ostream& out, const Transport& transport) {
    return out << transport.name;
}

class LargeMessages : public ::testing::TestWithParam<Transport> {
   protected:
    void SetUp() override {
        zel::test::EmulatorOptions o;
        if(GetParam().shm) {
            o.tcp = false;
            o.shm = true;
            o.discovery = false;
        }
        emulator_ = std::make_unique<zel::test::Emulator>(o);
        if(GetParam().shm) setenv("XLINK_SHDMEM_SOCKET", emulator_->shmPath().c_str(), 1);
        device_ = std::make_shared<zel::Device>(emulator_->deviceInfo());
    }

    std::unique_ptr<zel::test::Emulator> emulator_;
    std::shared_ptr<zel::Device> device_;
};

// A 4K NV12 frame into a camera's mock-ISP input comes out of the camera's 4K output whole, and the
// smaller frames after it still arrive (scaled to that output).
TEST_P(LargeMessages, FourKFrameIntoTheMockIspInput) {
    zel::Pipeline pipeline(device_);
    auto camera = pipeline.create<zel::node::Camera>()->build(zel::CameraBoardSocket::CAM_A);
    auto out = camera->requestOutput({3840, 2160}, ImgFrame::Type::NV12, zel::ImgResizeMode::CROP, 10.0f)->createOutputQueue(4, false);
    auto mock = camera->mockIsp.createInputQueue();
    pipeline.start();

    const std::vector<std::shared_ptr<ImgFrame>> frames = {nv12(640, 360, 1000), nv12(3840, 2160, 1001), nv12(640, 360, 1002), nv12(320, 200, 1003)};
    ASSERT_GT(frames[1]->getData().size(), FirstWriteSize);
    for(const auto& sent : frames) {
        mock->send(sent);
        // While the mock input is fed the camera sends nothing but the frames it is given.
        bool timedOut = false;
        const auto got = out->get<ImgFrame>(Deadline, timedOut);
        ASSERT_TRUE(got) << "frame " << sent->getSequenceNum() << " never came back";
        EXPECT_EQ(got->getSequenceNum(), sent->getSequenceNum());
        EXPECT_EQ(got->getWidth(), 3840u);
        EXPECT_EQ(got->getHeight(), 2160u);
        EXPECT_EQ(got->getType(), ImgFrame::Type::NV12);
        if(sent->getWidth() == 3840u) {
            EXPECT_TRUE(sameBytes(*got, std::vector<std::uint8_t>(sent->getData().begin(), sent->getData().end()))) << "frame " << sent->getSequenceNum();
        }
    }
    EXPECT_TRUE(pipeline.isRunning());
}

// A 12 MiB buffer through a Gate on the device, between small ones.
TEST_P(LargeMessages, TwelveMebibytesThroughADeviceGate) {
    zel::Pipeline pipeline(device_);
    auto gate = pipeline.create<zel::node::Gate>();
    auto in = gate->input.createInputQueue();
    auto out = gate->output.createOutputQueue(4, true);
    pipeline.start();

    const std::vector<std::size_t> sizes = {1000, 12u << 20, 64, FirstWriteSize + 1, 4096};
    for(std::size_t i = 0; i < sizes.size(); ++i) {
        auto message = std::make_shared<zel::Buffer>();
        const auto bytes = pattern(sizes[i], static_cast<std::uint32_t>(i));
        message->setData(bytes);
        message->setSequenceNum(static_cast<std::int64_t>(i));
        // One at a time: the gate's one-message input drops what it cannot hold.
        in->send(message);
        bool timedOut = false;
        const auto got = out->get<zel::Buffer>(Deadline, timedOut);
        ASSERT_TRUE(got) << "buffer " << i << " of " << sizes[i] << " bytes never came back";
        EXPECT_EQ(got->getSequenceNum(), static_cast<std::int64_t>(i));
        EXPECT_TRUE(sameBytes(*got, bytes)) << "buffer " << i << " of " << sizes[i] << " bytes";
    }
    EXPECT_TRUE(pipeline.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Links,
                         LargeMessages,
                         ::testing::Values(Transport{"TCP", false}, Transport{"SharedMemory", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
