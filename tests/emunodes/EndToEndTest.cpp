// The emulated device's main road end to end: the host sends a schema over the device calls, the
// emulator runs the camera, and frames arrive over TCP loopback or the shared-memory socket, in
// order, at the requested rate, size and type, with the scene's pixels for their sequence number.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <thread>

#include "EmuNodesSupport.hpp"
#include "core/Description.hpp"
#include "emulator/HostLink.hpp"
#include "scene/CameraFrames.hpp"
#include "support/Emulator.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

namespace {

using namespace std::chrono;
using json = nlohmann::json;
using zel::ImgFrame;

struct Transport {
    const char* name;
    bool shm;
};

// Names the case in test listings instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& out, const Transport& transport) {
    return out << transport.name;
}

class EndToEnd : public ::testing::TestWithParam<Transport> {
   protected:
    void SetUp() override {
        zel::test::EmulatorOptions options;
        if(GetParam().shm) {
            options.tcp = false;
            options.shm = true;
        }
        emulator = std::make_unique<zel::test::Emulator>(options);
        const zel::DeviceInfo device = emulator->deviceInfo();
        host = std::make_unique<emutest::HostLink>(device, GetParam().shm ? X_LINK_ANY_STATE : X_LINK_BOOTED);
    }

    // Camera CAM_A, one 640 x 400 output of `type` at `fps`, to stream "colour".
    void startCamera(ImgFrame::Type type, float fps) {
        zel::CameraProperties camera;
        camera.boardSocket = zel::CameraBoardSocket::CAM_A;
        auto& request = camera.outputRequests.emplace_back();
        request.size.value = std::pair<std::uint32_t, std::uint32_t>(640, 400);
        request.type = type;
        request.fps.value = fps;
        zel::internal::XLinkOutProperties out;
        out.streamName = "colour";
        emutest::Schema schema;
        schema.node(0, "Camera", camera).node(1, "XLinkOut", out).link(0, "dynamicOutputs", "0", 1, "", "in");
        host->checkedVoid("setPipelineSchema", schema.json());
        using Pair = std::tuple<bool, std::string>;
        ASSERT_EQ(host->checked<Pair>("buildPipeline"), Pair(true, ""));
        host->checkedVoid("startPipeline");
        stream = std::make_unique<zel::XLinkStream>(host->connection, "colour", 0);
    }

    // The next frame as the host's stream reader parses it; `descriptor` tells whether its pixels
    // came as a shared-memory descriptor, `packetBytes` how many bytes the packet itself held.
    std::shared_ptr<ImgFrame> next(bool* descriptor = nullptr, std::size_t* packetBytes = nullptr) {
        zel::StreamPacketDesc packet;
        if(!stream->readMove(packet, zel::test::patience())) throw zel::XLinkReadError(X_LINK_TIMEOUT, "colour");
        if(descriptor != nullptr) *descriptor = packet.fd >= 0;
        if(packetBytes != nullptr) *packetBytes = packet.length;
        return std::dynamic_pointer_cast<ImgFrame>(zel::StreamMessageParser::parseMessage(std::move(packet)));
    }

    std::unique_ptr<zel::test::Emulator> emulator;
    std::unique_ptr<emutest::HostLink> host;
    std::unique_ptr<zel::XLinkStream> stream;
};

TEST_P(EndToEnd, FramesArriveInOrderAtRateWithTheScenesPixels) {
    startCamera(ImgFrame::Type::NV12, 20.0f);
    std::vector<std::shared_ptr<ImgFrame>> frames;
    while(frames.size() < 30) {
        bool descriptor = false;
        std::size_t packetBytes = 0;
        auto frame = next(&descriptor, &packetBytes);
        ASSERT_TRUE(frame);
        // Over the shared-memory socket the pixels stay in the device's memory and only their
        // descriptor travels beside the trailer; over TCP they are in the packet.
        EXPECT_EQ(descriptor, GetParam().shm);
        EXPECT_EQ(packetBytes, zel::StreamMessageParser::serializeMetadata(*frame).size() + (GetParam().shm ? 0 : 640u * 400u * 3u / 2u));
        frames.push_back(frame);
    }
    // The rate shows in the device's time stamps: each frame is stamped on the 50 ms grid of its
    // sequence number. A loaded machine may drop frames (the numbers skip), never stamp off the grid.
    const auto stamped = duration<double>(frames.back()->getTimestampDevice() - frames.front()->getTimestampDevice()).count();
    const auto periods = frames.back()->getSequenceNum() - frames.front()->getSequenceNum();
    EXPECT_NEAR(stamped, periods * 0.05, 1e-4) << periods << " periods between the first and the last frame";

    const auto description = zel::emulator::loadDescription(json::object());
    ASSERT_TRUE(description.runningCalibration);
    const zel::CalibrationHandler calibration(*description.runningCalibration);
    int width = 0, height = 0;
    for(const auto& camera : description.cameras) {
        if(camera.socket == zel::CameraBoardSocket::CAM_A) {
            width = camera.width;
            height = camera.height;
        }
    }
    for(std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = *frames[i];
        if(i > 0) {
            EXPECT_GT(frame.getSequenceNum(), frames[i - 1]->getSequenceNum());
            EXPECT_GT(frame.getTimestampDevice(), frames[i - 1]->getTimestampDevice());
        }
        EXPECT_EQ(frame.getWidth(), 640u);
        EXPECT_EQ(frame.getHeight(), 400u);
        EXPECT_EQ(frame.getType(), ImgFrame::Type::NV12);
        // Device and host share the machine's steady clock: the frame is a few seconds old at most.
        EXPECT_LT(steady_clock::now() - frame.getTimestamp(), zel::test::patience());
    }
    zel::emulator::CameraOutput output;
    output.sensorWidth = width;
    output.sensorHeight = height;
    output.width = 640;
    output.height = 400;
    for(const auto& frame : {frames.front(), frames.back()}) {
        const auto expected = zel::emulator::makeFrame(calibration, output, frame->getSequenceNum(), {}, frame->cam, false);
        ASSERT_EQ(frame->getData().size(), expected->getData().size());
        EXPECT_TRUE(std::equal(frame->getData().begin(), frame->getData().end(), expected->getData().begin())) << "frame " << frame->getSequenceNum();
    }
}

// The device drops its link mid-stream: the host's read fails promptly instead of hanging, and the
// emulator takes a new host afterwards.
TEST_P(EndToEnd, LinkDropMidStreamEndsTheReadAndTheDeviceServesAgain) {
    startCamera(ImgFrame::Type::GRAY8, 30.0f);
    for(int i = 0; i < 5; ++i) ASSERT_TRUE(next());
    emulator->control().dropLink();
    const auto dropped = steady_clock::now();
    EXPECT_THROW(
        {
            for(int i = 0; i < 1000; ++i) next();
        },
        zel::XLinkError);
    EXPECT_LT(steady_clock::now() - dropped, zel::test::patience()) << "the read ended by its time-out, not by the drop";
    stream.reset();
    host.reset();
    ASSERT_TRUE(emulator->waitListening());
    host = std::make_unique<emutest::HostLink>(emulator->deviceInfo(), GetParam().shm ? X_LINK_ANY_STATE : X_LINK_BOOTED);
    startCamera(ImgFrame::Type::GRAY8, 30.0f);
    const auto frame = next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getType(), ImgFrame::Type::GRAY8);
}

// A frame whose payload the host keeps in shared memory goes down and comes back through the
// device (XLinkIn straight to XLinkOut). Over the shared-memory socket it is the same file both
// ways, never copied; over TCP the link sends the file's bytes and they come back as bytes.
TEST_P(EndToEnd, SharedMemoryPayloadGoesThroughTheDeviceByDescriptor) {
    zel::internal::XLinkInProperties in;
    in.streamName = "down";
    zel::internal::XLinkOutProperties out;
    out.streamName = "colour";
    emutest::Schema schema;
    schema.node(0, "XLinkIn", in).node(1, "XLinkOut", out).link(0, "", "out", 1, "", "in");
    host->checkedVoid("setPipelineSchema", schema.json());
    using Pair = std::tuple<bool, std::string>;
    ASSERT_EQ(host->checked<Pair>("buildPipeline"), Pair(true, ""));
    host->checkedVoid("startPipeline");
    stream = std::make_unique<zel::XLinkStream>(host->connection, "colour", 0);
    zel::XLinkStream down(host->connection, "down", 1024 * 1024);

    const int fd = memfd_create("host-frame", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ImgFrame sent(fd, 320 * 240);
    sent.setType(ImgFrame::Type::GRAY8).setSize(320, 240);
    sent.setSequenceNum(77);
    for(std::size_t i = 0; i < sent.getData().size(); ++i) sent.getData()[i] = static_cast<std::uint8_t>(i * 7);
    const auto trailer = zel::StreamMessageParser::serializeMetadata(sent);
    down.write(fd, trailer);

    bool descriptor = false;
    const auto back = next(&descriptor);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getSequenceNum(), 77);
    EXPECT_EQ(descriptor, GetParam().shm);
    ASSERT_EQ(back->getData().size(), sent.getData().size());
    EXPECT_TRUE(std::equal(back->getData().begin(), back->getData().end(), sent.getData().begin()));
    if(GetParam().shm) {
        const auto* memory = dynamic_cast<const zel::SharedMemory*>(back->data.get());
        ASSERT_NE(memory, nullptr);
        struct stat ours {}, theirs {};
        ASSERT_EQ(fstat(fd, &ours), 0);
        ASSERT_EQ(fstat(static_cast<int>(memory->getFd()), &theirs), 0);
        EXPECT_EQ(ours.st_ino, theirs.st_ino);
        EXPECT_EQ(ours.st_dev, theirs.st_dev);
        // Same file: a byte the host writes now shows in the frame that came back.
        sent.getData()[0] ^= 0xFF;
        EXPECT_EQ(back->getData()[0], sent.getData()[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, EndToEnd, ::testing::Values(Transport{"tcp", false}, Transport{"shm", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
