// Node runners of the emulated device, driven by hand-written schemas over in-memory streams and
// read back with the host's own stream parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "EmuNodesSupport.hpp"
#include "nodes/NodeGraph.hpp"
#include "scene/CameraFrames.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/properties/CameraProperties.hpp"
#include "zelvio/properties/ColorCameraProperties.hpp"
#include "zelvio/properties/MessageDemuxProperties.hpp"
#include "zelvio/properties/IMUProperties.hpp"
#include "zelvio/properties/VideoEncoderProperties.hpp"
#include "zelvio/properties/MonoCameraProperties.hpp"
#include "zelvio/properties/SyncProperties.hpp"
#include "zelvio/properties/XLinkInProperties.hpp"
#include "zelvio/properties/XLinkOutProperties.hpp"

namespace {

using namespace std::chrono;
using zel::ImgFrame;
using zel::emulator::MemoryStreamLink;
using zel::emulator::NodeGraph;

// Properties of one stream to the host. The defaults ask for no rate limit, full messages and no
// particular packet size, so a test names only the setting it examines.
zel::internal::XLinkOutProperties out(const std::string& stream, float maxFps = -1.0f, bool metadataOnly = false, int packetSize = -1) {
    zel::internal::XLinkOutProperties p;
    p.streamName = stream;
    p.maxFpsLimit = maxFps;
    p.metadataOnly = metadataOnly;
    p.packetSize = packetSize;
    return p;
}

// A camera on CAM_A with a single 640 x 400 NV12 request. As the first request it becomes output
// "0" of the group "dynamicOutputs", the name the schemas below link from; a second request would
// need its own link.
zel::CameraProperties colourCamera(float fps) {
    zel::CameraProperties p;
    p.boardSocket = zel::CameraBoardSocket::CAM_A;
    zel::ImgFrameCapability request;
    request.size.value = std::pair<std::uint32_t, std::uint32_t>(640, 400);
    request.type = ImgFrame::Type::NV12;
    request.fps.value = fps;
    p.outputRequests.push_back(request);
    return p;
}

// Collects up to count frames from a stream. It stops early when a read gives nothing or a message
// of another type, so the result may be shorter and callers check its size before they index it.
std::vector<std::shared_ptr<ImgFrame>> frames(MemoryStreamLink& link, const std::string& stream, std::size_t count) {
    std::vector<std::shared_ptr<ImgFrame>> result;
    while(result.size() < count) {
        auto frame = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, stream));
        if(!frame) break;
        result.push_back(frame);
    }
    return result;
}

TEST(NodeGraph, CameraOutputReachesItsStreamAtItsRateWithTheScenesPixels) {
    MemoryStreamLink link;
    auto context = emutest::deviceContext(&link);
    NodeGraph graph(context);
    emutest::Schema schema;
    schema.node(0, "Camera", colourCamera(20.0f)).node(1, "XLinkOut", out("colour")).link(0, "dynamicOutputs", "0", 1, "", "in");
    // The graph reports a refused schema as text and success as an empty string, so comparing with
    // "" also prints the reason when the build fails.
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    const auto got = frames(link, "colour", 12);
    graph.stop();
    ASSERT_EQ(got.size(), 12u);
    for(std::size_t i = 1; i < got.size(); ++i) {
        // A loaded machine may make the sensor drop a frame, but device time always advances by
        // exactly one period per sequence number.
        const auto steps = got[i]->getSequenceNum() - got[i - 1]->getSequenceNum();
        EXPECT_GE(steps, 1);
        // At 20 fps a period is 50,000 microseconds. If sequence 7 is followed by 9, steps is 2
        // and the stamps must lie 100,000 apart, give or take one for rounding.
        EXPECT_NEAR(duration_cast<microseconds>(got[i]->getTimestampDevice() - got[i - 1]->getTimestampDevice()).count(), 50000 * steps, 1);
    }
    // How many frames a busy machine drops is not the product's to promise: the rate shows in the
    // device stamps above.
    const auto& frame = *got.back();
    EXPECT_EQ(frame.getWidth(), 640u);
    EXPECT_EQ(frame.getHeight(), 400u);
    EXPECT_EQ(frame.getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(frame.getInstanceNum(), 0u);
    EXPECT_EQ(frame.getFps(), 20.0f);
    // The pixels are the scene at this frame's sequence number, byte for byte.
    zel::emulator::CameraOutput output;
    output.sensorWidth = 1280;
    output.sensorHeight = 800;
    output.width = 640;
    output.height = 400;
    // The expected picture is rendered again from the received frame's own sequence number and
    // camera metadata, so the comparison holds for whichever frame came last. The sensor size
    // above has to be that of the emulated CAM_A, or the scaling to 640 x 400 would differ.
    const auto expected = zel::emulator::makeFrame(context.calibration, output, frame.getSequenceNum(), {}, frame.cam, false);
    // std::equal with three iterators does not check the length of the second range, so the sizes
    // must be asserted first.
    ASSERT_EQ(frame.getData().size(), expected->getData().size());
    EXPECT_TRUE(std::equal(frame.getData().begin(), frame.getData().end(), expected->getData().begin()));
}

// A link to a host on this machine passes camera frames as shared-memory descriptors beside a
// packet that holds the trailer alone; elsewhere, or with metadata only, nothing but bytes travels.
TEST(NodeGraph, FramesTravelAsDescriptorsOnlyToAHostThatSharesMemory) {
    // One kind of link and stream; the field descriptor is the expected outcome, and why names the
    // case in a failure.
    struct Case {
        const char* why;
        bool sharedMemoryLink;
        bool metadataOnly;
        bool descriptor;
    };
    const Case cases[] = {
        {"shared-memory link", true, false, true},
        {"shared-memory link, metadata only: no pixels to pass", true, true, false},
        {"network link", false, false, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        MemoryStreamLink link(c.sharedMemoryLink);
        auto context = emutest::deviceContext(&link);
        NodeGraph graph(context);
        emutest::Schema schema;
        schema.node(0, "Camera", colourCamera(20.0f)).node(1, "XLinkOut", out("colour", -1.0f, c.metadataOnly)).link(0, "dynamicOutputs", "0", 1, "", "in");
        ASSERT_EQ(graph.build(schema.json()), "");
        graph.start();
        // The raw packet is taken here, not a parsed message, because the test needs its
        // descriptor and its byte count as they travelled.
        auto packet = link.take("colour", 3000);
        graph.stop();
        ASSERT_TRUE(packet);
        // A negative descriptor means that none came with the packet. This has to be looked at
        // before the parse below, which releases the descriptor from the packet and hands it to
        // the parser.
        EXPECT_EQ(packet->descriptor.get() >= 0, c.descriptor);
        const std::size_t bytes = packet->bytes.size();
        auto frame = std::dynamic_pointer_cast<ImgFrame>(zel::StreamMessageParser::parseMessage(packet->bytes.data(), bytes, packet->descriptor.release()));
        ASSERT_TRUE(frame);
        const std::size_t pixels = c.metadataOnly ? 0 : 640u * 400u * 3u / 2u;
        // The parsed frame must have the same pixels whichever way they came: 640 x 400 x 3 / 2 =
        // 384,000 bytes of NV12, from the descriptor or from the packet, and none with metadata
        // only.
        ASSERT_EQ(frame->getData().size(), pixels);
        // With a descriptor the packet is the trailer alone: the pixels never went through the stream.
        EXPECT_EQ(bytes, zel::StreamMessageParser::serializeMetadata(*frame).size() + (c.descriptor ? 0 : pixels));
        if(c.metadataOnly) continue;
        zel::emulator::CameraOutput output;
        output.sensorWidth = 1280;
        output.sensorHeight = 800;
        output.width = 640;
        output.height = 400;
        const auto expected = zel::emulator::makeFrame(context.calibration, output, frame->getSequenceNum(), {}, frame->cam, false);
        EXPECT_TRUE(std::equal(frame->getData().begin(), frame->getData().end(), expected->getData().begin()));
    }
}

TEST(NodeGraph, StereoPairThroughTheLibrarySyncArrivesAsOneGroup) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    zel::MonoCameraProperties left, right;
    left.boardSocket = zel::CameraBoardSocket::CAM_B;
    right.boardSocket = zel::CameraBoardSocket::CAM_C;
    // Both cameras get the same resolution and rate, so each left frame has a right frame of the
    // same instant for the Sync node to pair it with.
    left.resolution = right.resolution = zel::MonoCameraProperties::SensorResolution::RES_640X400;
    left.fps = right.fps = 15.0f;
    emutest::Schema schema;
    schema.node(0, "MonoCamera", left)
        .node(1, "MonoCamera", right)
        .node(2, "Sync", zel::SyncProperties{})
        .node(3, "XLinkOut", out("pair"))
        .link(0, "", "out", 2, "inputs", "left")
        .link(1, "", "out", 2, "inputs", "right")
        .link(2, "", "out", 3, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    std::shared_ptr<zel::MessageGroup> group;
    // The group that counts is the third; the first two are read and replaced. A failed last read
    // leaves a null pointer, which the assertion after stop() catches.
    for(int i = 0; i < 3; ++i) group = std::dynamic_pointer_cast<zel::MessageGroup>(emutest::readMessage(link, "pair"));
    graph.stop();
    ASSERT_TRUE(group);
    // The names in the group are those of the Sync node's inputs in the schema, not of the
    // cameras.
    ASSERT_EQ(group->getMessageNames(), (std::vector<std::string>{"left", "right"}));
    const auto l = std::dynamic_pointer_cast<ImgFrame>((*group)["left"]);
    const auto r = std::dynamic_pointer_cast<ImgFrame>((*group)["right"]);
    ASSERT_TRUE(l && r);
    EXPECT_EQ(l->getType(), ImgFrame::Type::GRAY8);
    // The pair is one instant of device time, so sequence numbers and stamps are compared exactly,
    // with no tolerance.
    EXPECT_EQ(l->getSequenceNum(), r->getSequenceNum());
    EXPECT_EQ(l->getTimestampDevice(), r->getTimestampDevice());
    EXPECT_EQ(l->getInstanceNum(), 1u);
    EXPECT_EQ(r->getInstanceNum(), 2u);
    // At 640 x 400 the calibrated 800-pixel lens becomes 400 pixels: the wall sits 10 pixels apart.
    const auto lm = l->getCvFrame(), rm = r->getCvFrame();
    // A wall point at column u on the left lies at u - 10 on the right; u starts at 60, so the
    // right column never drops below 50. The grid has 80 rows and 116 columns, 9280 points. Parts
    // of the scene at another depth have another shift, so more than half, 4640, is enough.
    int same = 0;
    for(int v = 0; v < 400; v += 5)
        for(int u = 60; u < 640; u += 5) same += lm.at<std::uint8_t>(v, u) == rm.at<std::uint8_t>(v, u - 10);
    EXPECT_GT(same, 80 * 116 / 2);
}

TEST(NodeGraph, HostMessagesComeInThroughXLinkInAndControlTheCamera) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    zel::internal::XLinkInProperties in;
    in.streamName = "control";
    emutest::Schema schema;
    schema.node(0, "XLinkIn", in)
        .node(1, "Camera", colourCamera(30.0f))
        .node(2, "XLinkOut", out("colour", -1.0f, true))
        .link(0, "", "out", 1, "", "inputControl")
        .link(1, "dynamicOutputs", "0", 2, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    zel::CameraControl control;
    control.setManualExposure(1234, 800);
    // A host message can take several packets; they are put on the stream in the order they were
    // made, as the receiving side joins them again.
    for(auto& packet : emutest::hostPackets(control)) link.put("control", packet);
    bool seen = false;
    // The control takes effect on some later frame, not necessarily the first one read, so the
    // loop looks through up to 60 frames, about two seconds at 30 fps, and ends at the first that
    // shows it.
    for(int i = 0; i < 60 && !seen; ++i) {
        const auto frame = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "colour"));
        ASSERT_TRUE(frame);
        // Metadata only: the frame describes 640 x 400 NV12 but carries no pixels.
        EXPECT_TRUE(frame->getData().empty());
        EXPECT_EQ(frame->getWidth(), 640u);
        // Exposure and sensitivity must both appear in the same frame; one alone would mean that
        // the command was applied in part.
        seen = frame->getExposureTime() == microseconds(1234) && frame->getSensitivity() == 800;
    }
    graph.stop();
    EXPECT_TRUE(seen);
}

TEST(NodeGraph, ColorCameraOutputsAndMockIspFrames) {
    zel::ColorCameraProperties camera;
    camera.boardSocket = zel::CameraBoardSocket::CAM_A;
    camera.resolution = zel::ColorCameraProperties::SensorResolution::RES_1280X800;
    camera.previewWidth = 300;
    camera.previewHeight = 300;
    camera.previewType = ImgFrame::Type::BGR888p;
    camera.videoWidth = 640;
    camera.videoHeight = 400;
    camera.fps = 10.0f;
    emutest::Schema schema;
    // This schema serves two graphs: it is built as it stands in the block below, then extended
    // with a replay input and built again on a fresh link.
    schema.node(0, "ColorCamera", camera)
        .node(1, "XLinkOut", out("preview"))
        .node(2, "XLinkOut", out("video"))
        .link(0, "", "preview", 1, "", "in")
        .link(0, "", "video", 2, "", "in");
    {
        MemoryStreamLink link;
        NodeGraph graph(emutest::deviceContext(&link));
        ASSERT_EQ(graph.build(schema.json()), "");
        graph.start();
        const auto preview = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "preview"));
        const auto video = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "video"));
        // The graph is stopped before the assertions, since a failing ASSERT leaves the test
        // function at once.
        graph.stop();
        ASSERT_TRUE(preview && video);
        EXPECT_EQ(preview->getType(), ImgFrame::Type::BGR888p);
        EXPECT_EQ(preview->getWidth(), 300u);
        // BGR888p holds three full planes, one byte per pixel in each, unlike NV12 with its one
        // and a half bytes.
        EXPECT_EQ(preview->getData().size(), 300u * 300u * 3u);
        EXPECT_EQ(video->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(video->getWidth(), 640u);
        // The source width stays that of the sensor, although the output itself is scaled to half.
        EXPECT_EQ(video->getSourceWidth(), 1280u);
    }

    // Fed from its mock-ISP input, the camera sends the replayed frames alone, each through every
    // output's size and type: a grey 8 x 5 picture becomes the 640 x 400 video and the 300 x 300 preview.
    zel::internal::XLinkInProperties mock;
    mock.streamName = "replay";
    schema.node(3, "XLinkIn", mock).link(3, "", "out", 0, "", "mockIsp");
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    ImgFrame replayed;
    replayed.setType(ImgFrame::Type::GRAY8).setSize(8, 5);
    replayed.setStride(8);
    // 8 x 5 pixels of one byte make 40 bytes, which is why the stride is 8. An even grey lets the
    // value be checked after scaling to any size or shape, as neither resizing nor cropping can
    // change it.
    replayed.setData(std::vector<std::uint8_t>(40, 100));
    replayed.setSequenceNum(4242);
    for(auto& packet : emutest::hostPackets(replayed)) link.put("replay", packet);
    const auto video = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "video"));
    const auto preview = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "preview"));
    graph.stop();
    ASSERT_TRUE(video && preview);
    EXPECT_EQ(video->getSequenceNum(), 4242) << "the replayed frame, not a rendered one";
    EXPECT_EQ(preview->getSequenceNum(), 4242);
    EXPECT_EQ(video->getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(video->getWidth(), 640u);
    EXPECT_EQ(video->getHeight(), 400u);
    EXPECT_EQ(preview->getType(), ImgFrame::Type::BGR888p);
    EXPECT_EQ(preview->getWidth(), 300u);
    EXPECT_EQ(preview->getHeight(), 300u);
    // Grey 100 in, grey 100 out (BT.601 limited range on the NV12 way, within rounding).
    for(const auto& frame : {video, preview}) {
        // getCvFrame turns both types into three-channel BGR, so one check fits both. On the NV12
        // way grey 100 is stored as luma 16 + 100 x 219 / 255, rounded to 102, and comes back as
        // about 100.1; the tolerance of 2 covers that.
        const cv::Scalar mean = cv::mean(frame->getCvFrame());
        for(int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], 100.0, 2.0);
    }
}

// A ColorCamera set up for the still output. The one ISP ratio is applied to both axes, 0 / 0
// stands for no scaling, and -1 for a still width or height that was not given.
zel::ColorCameraProperties stillCamera(zel::ColorCameraProperties::SensorResolution resolution, int ispNum, int ispDen, int stillWidth, int stillHeight) {
    zel::ColorCameraProperties camera;
    camera.boardSocket = zel::CameraBoardSocket::CAM_A;
    camera.resolution = resolution;
    camera.ispScale = {ispNum, ispDen, ispNum, ispDen};
    camera.stillWidth = stillWidth;
    camera.stillHeight = stillHeight;
    camera.fps = 15.0f;
    return camera;
}

// The still output's size follows the sensor table, the ISP scale and an explicit size as the host's
// node computes them; a still is sent only when a capture is asked for (here by the initial control).
TEST(NodeGraph, ColorCameraStillHasTheDerivedSize) {
    using R = zel::ColorCameraProperties::SensorResolution;
    struct Case {
        const char* why;
        zel::ColorCameraProperties camera;
        std::uint32_t width, height;
    };
    // Derived sizes start from the table's maximum for the resolution, are scaled with rounding
    // up, and are then made even. For 1352 x 1012 at 2/3 that is 901.3 to 902 and 674.7 to 675,
    // then 674. A maximum of 4032 x 3040 halves to 2016 x 1520.
    const std::vector<Case> cases = {
        {"sensor's own maximum", stillCamera(R::RES_1920X1080, 0, 0, -1, -1), 1920, 1080},
        {"maximum above a small sensor, as the table says", stillCamera(R::RES_1280X800, 0, 0, -1, -1), 1920, 1080},
        {"maximum below the sensor, halved by the ISP", stillCamera(R::RES_4056X3040, 1, 2, -1, -1), 2016, 1520},
        {"explicit size ignores the ISP scale", stillCamera(R::RES_4056X3040, 1, 2, 640, 480), 640, 480},
        {"one explicit part alone is not used", stillCamera(R::RES_1920X1080, 1, 3, 640, -1), 640, 360},
        {"odd derived height (675) loses a line for 4:2:0", stillCamera(R::RES_1352X1012, 2, 3, -1, -1), 902, 674},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        MemoryStreamLink link;
        NodeGraph graph(emutest::deviceContext(&link));
        auto camera = c.camera;
        // The capture request is part of the properties, so the camera has it from the start and
        // the schema needs no control stream. The case is copied above because the table is const.
        camera.initialControl.setCaptureStill(true);
        emutest::Schema schema;
        schema.node(0, "ColorCamera", camera).node(1, "XLinkOut", out("still")).link(0, "", "still", 1, "", "in");
        ASSERT_EQ(graph.build(schema.json()), "");
        graph.start();
        const auto still = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "still"));
        ASSERT_TRUE(still);
        EXPECT_EQ(still->getWidth(), c.width);
        EXPECT_EQ(still->getHeight(), c.height);
        EXPECT_EQ(still->getType(), ImgFrame::Type::NV12);
        EXPECT_EQ(still->getData().size(), std::size_t(c.width) * c.height * 3 / 2);
        // One capture asked for, one still sent.
        EXPECT_FALSE(link.take("still", 300));
        // Unlike in other tests, the graph is stopped after the check for a second still: a
        // stopped camera could not send one, and the check would prove nothing.
        graph.stop();
    }
}

// Capture commands on the control input: each gives one still from its own sensor frame, with the
// scene's pixels at that frame's sequence number, while the video stream goes on undisturbed.
TEST(NodeGraph, CaptureCommandsGiveOneStillEach) {
    MemoryStreamLink link;
    auto context = emutest::deviceContext(&link);
    NodeGraph graph(context);
    // With an explicit still size the half ISP scale has no effect on the still. The video output
    // gets a different size, 320 x 200, so a frame on the wrong stream would show.
    auto camera = stillCamera(zel::ColorCameraProperties::SensorResolution::RES_1280X800, 1, 2, 640, 400);
    camera.videoWidth = 320;
    camera.videoHeight = 200;
    zel::internal::XLinkInProperties in;
    in.streamName = "control";
    emutest::Schema schema;
    schema.node(0, "XLinkIn", in)
        .node(1, "ColorCamera", camera)
        .node(2, "XLinkOut", out("still"))
        .node(3, "XLinkOut", out("video"))
        .link(0, "", "out", 1, "", "inputControl")
        .link(1, "", "still", 2, "", "in")
        .link(1, "", "video", 3, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    // Four video frames show that the sensor is running and has had occasion to send a still. The
    // look at the still stream afterwards does not wait; it sees just what is already there.
    for(int i = 0; i < 4; ++i) ASSERT_TRUE(emutest::readMessage(link, "video"));
    EXPECT_FALSE(link.take("still", 0)) << "a still without a capture command";

    zel::CameraControl capture;
    capture.setCaptureStill(true);
    zel::CameraControl exposure;  // no capture bit: no still
    exposure.setManualExposure(1000, 100);
    // The exposure command stands between the two captures on purpose: it must not cause a still
    // itself, and it changes the light for a still taken after it.
    for(const auto* control : {&capture, &exposure, &capture}) {
        for(auto& packet : emutest::hostPackets(*control)) link.put("control", packet);
    }
    std::vector<std::shared_ptr<ImgFrame>> stills;
    for(int i = 0; i < 2; ++i) {
        auto still = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "still"));
        ASSERT_TRUE(still);
        stills.push_back(still);
    }
    EXPECT_FALSE(link.take("still", 500)) << "two captures asked for, a third still sent";
    EXPECT_TRUE(emutest::readMessage(link, "video"));
    graph.stop();

    // Strictly greater: two captures are never served from one sensor frame, even when the
    // commands arrive close together.
    EXPECT_GT(stills[1]->getSequenceNum(), stills[0]->getSequenceNum());
    zel::emulator::CameraOutput output;
    output.sensorWidth = 1280;
    output.sensorHeight = 800;
    output.width = 640;
    output.height = 400;
    for(const auto& still : stills) {
        EXPECT_EQ(still->getWidth(), 640u);
        EXPECT_EQ(still->getInstanceNum(), 0u);
        // A still taken after the exposure command shows it: the light scaled by its exposure over
        // the automatic one (at most 60 % of a frame period, never above 20 ms, ISO 100).
        const double automatic = std::min(20000, static_cast<int>(1e6 / still->cam.fps * 0.6)) * 100.0;
        // At 15 fps, 60 % of the period is 40,000 microseconds, cut to 20,000, so the automatic
        // product is 2,000,000. A still at 1000 microseconds and ISO 100 gives 100,000 and a gain
        // of 0.05; one still on automatic exposure gives 1. The gain comes from the still's own
        // metadata, so it does not matter which frame the command reached first.
        const double gain = static_cast<double>(still->cam.exposureTimeUs) * still->cam.sensitivityIso / automatic;
        const auto expected = zel::emulator::makeFrame(context.calibration, output, still->getSequenceNum(), {}, still->cam, false, {gain});
        ASSERT_EQ(still->getData().size(), expected->getData().size());
        EXPECT_TRUE(std::equal(still->getData().begin(), still->getData().end(), expected->getData().begin())) << "still " << still->getSequenceNum() << " gain " << gain;
    }
}

TEST(NodeGraph, LibraryMessageDemuxSplitsTheSyncedPair) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    zel::MonoCameraProperties left, right;
    left.boardSocket = zel::CameraBoardSocket::CAM_B;
    right.boardSocket = zel::CameraBoardSocket::CAM_C;
    left.resolution = right.resolution = zel::MonoCameraProperties::SensorResolution::RES_640X400;
    emutest::Schema schema;
    // Sync joins the two cameras under the names "left" and "right", and MessageDemux takes the
    // group apart by the same names. Its output "right" has to match the Sync input's name, or
    // nothing would arrive.
    schema.node(0, "MonoCamera", left)
        .node(1, "MonoCamera", right)
        .node(2, "Sync", zel::SyncProperties{})
        .node(3, "MessageDemux", zel::MessageDemuxProperties{})
        .node(4, "XLinkOut", out("right"))
        .link(0, "", "out", 2, "inputs", "left")
        .link(1, "", "out", 2, "inputs", "right")
        .link(2, "", "out", 3, "", "input")
        .link(3, "outputs", "right", 4, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    const auto frame = std::dynamic_pointer_cast<ImgFrame>(emutest::readMessage(link, "right"));
    graph.stop();
    ASSERT_TRUE(frame);
    // Instance 2 is the camera on CAM_C, so this shows that the demux picked the right camera's
    // frame and not merely some frame.
    EXPECT_EQ(frame->getInstanceNum(), 2u);
}

TEST(NodeGraph, RateLimitAndPacketSizeOfTheStream) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    emutest::Schema schema;
    // A frame here has 384,000 bytes, so pieces of at most 100,000 mean at least four packets for
    // each, which the reader has to join again.
    schema.node(0, "Camera", colourCamera(30.0f)).node(1, "XLinkOut", out("colour", 10.0f, false, 100000)).link(0, "dynamicOutputs", "0", 1, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    const auto got = frames(link, "colour", 6);
    graph.stop();
    ASSERT_EQ(got.size(), 6u);
    // A 10 fps limit passes about every third frame of a 30 fps camera (more are dropped when the
    // machine is slow, never fewer); each frame came in pieces.
    const double seconds = duration<double>(got.back()->getTimestampDevice() - got.front()->getTimestampDevice()).count();
    // Six frames span five intervals. The limit can pass or hold back whole camera frames only,
    // 33.3 ms apart, so the mean interval may fall short of 0.1 s by about one camera period.
    // There is no upper bound, as a slow machine may drop more.
    EXPECT_GE(seconds / 5, 0.1 - 0.035);
    EXPECT_EQ(got.back()->getData().size(), 640u * 400u * 3u / 2u);
}

TEST(NodeGraph, ImuBatchesReportsAtTheConfiguredRates) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    zel::IMUProperties imu;
    imu.imuSensors.resize(2);
    imu.imuSensors[0].sensorId = zel::IMUSensor::ACCELEROMETER_RAW;
    imu.imuSensors[0].reportRate = 400;
    imu.imuSensors[1].sensorId = zel::IMUSensor::GYROSCOPE_CALIBRATED;
    imu.imuSensors[1].reportRate = 200;
    // Ten reports to a message: at 400 a second that is one message every 25 ms, and twenty
    // messages fill the 200 packets read below.
    imu.batchReportThreshold = 10;
    imu.maxBatchReports = 10;
    emutest::Schema schema;
    schema.node(0, "IMU", imu).node(1, "XLinkOut", out("imu")).link(0, "", "out", 1, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    std::vector<zel::IMUPacket> packets;
    std::int64_t lastSequence = -1;
    while(packets.size() < 200) {
        const auto data = std::dynamic_pointer_cast<zel::IMUData>(emutest::readMessage(link, "imu"));
        ASSERT_TRUE(data);
        EXPECT_EQ(data->packets.size(), 10u);
        // Starting from -1, the first message must have number 0 and each later one the next
        // number, so a lost batch shows at once.
        EXPECT_EQ(data->getSequenceNum(), lastSequence + 1);
        lastSequence = data->getSequenceNum();
        packets.insert(packets.end(), data->packets.begin(), data->packets.end());
    }
    graph.stop();
    // 400 accelerometer reports a second, every second one with a gyroscope report beside it.
    int gyro = 0;
    for(std::size_t i = 1; i < packets.size(); ++i) {
        const auto& a = packets[i].acceleroMeter;
        const auto& b = packets[i - 1].acceleroMeter;
        EXPECT_EQ(a.sequence, b.sequence + 1);
        // Seconds and nanoseconds are joined before comparing, because the nanosecond part falls
        // back to zero at each full second. The step is 1 / 400 s = 2,500,000 ns.
        EXPECT_EQ((a.tsDevice.sec - b.tsDevice.sec) * 1000000000LL + a.tsDevice.nsec - b.tsDevice.nsec, 2500000);
        EXPECT_NEAR(a.y, -9.80665f, 1e-5);
        gyro += packets[i].gyroscope.accuracy == zel::IMUReport::Accuracy::HIGH;
    }
    // The loop skips packet 0, so it looks at 199 packets, and every second one makes 99 or 100
    // depending on where the gyroscope reports fall; hence the tolerance of 1.
    EXPECT_NEAR(gyro, 100, 1);
}

TEST(NodeGraph, VideoEncoderCodesTheCameraStream) {
    MemoryStreamLink link;
    NodeGraph graph(emutest::deviceContext(&link));
    zel::VideoEncoderProperties encoder;
    encoder.profile = zel::VideoEncoderProperties::Profile::H265_MAIN;
    encoder.keyframeFrequency = 5;
    emutest::Schema schema;
    schema.node(0, "Camera", colourCamera(30.0f))
        .node(1, "VideoEncoder", encoder)
        .node(2, "XLinkOut", out("h265"))
        .link(0, "dynamicOutputs", "0", 1, "", "in")
        .link(1, "", "out", 2, "", "in");
    ASSERT_EQ(graph.build(schema.json()), "");
    graph.start();
    std::vector<std::shared_ptr<zel::EncodedFrame>> coded;
    // Eleven frames reach index 10, so with a key frame every 5 the test sees three of them: 0, 5
    // and 10.
    while(coded.size() < 11) {
        auto frame = std::dynamic_pointer_cast<zel::EncodedFrame>(emutest::readMessage(link, "h265"));
        ASSERT_TRUE(frame);
        coded.push_back(frame);
    }
    graph.stop();
    for(std::size_t i = 0; i < coded.size(); ++i) {
        EXPECT_EQ(coded[i]->getProfile(), zel::EncodedFrame::Profile::HEVC);
        EXPECT_EQ(coded[i]->getWidth(), 640u);
        // The key frame pattern follows the count of coded frames, not the camera's sequence
        // numbers. Those need only rise, because the camera may drop a frame on a busy machine.
        EXPECT_EQ(coded[i]->getFrameType(), i % 5 == 0 ? zel::EncodedFrame::FrameType::I : zel::EncodedFrame::FrameType::P) << i;
        if(i > 0) {
            EXPECT_GT(coded[i]->getSequenceNum(), coded[i - 1]->getSequenceNum());
        }
    }
}

TEST(NodeGraph, RefusesWhatItCannotRunAndNamesIt) {
    MemoryStreamLink link;
    struct Case {
        emutest::Schema schema;
        // A part of the message that must be found in it, not the whole text.
        std::string expected;
    };
    zel::CameraProperties missing = colourCamera(30.0f);
    missing.boardSocket = zel::CameraBoardSocket::CAM_E;
    zel::CameraProperties lut = colourCamera(30.0f);
    lut.outputRequests[0].type = ImgFrame::Type::LUT4;
    std::vector<Case> cases;
    // Two unknown nodes in one schema: the error has to name both, so the build may not give up at
    // the first.
    cases.push_back({emutest::Schema().node(0, "UnknownBlock", zel::SyncProperties{}).node(1, "UnknownMesh", zel::SyncProperties{}),
                     "The emulated device cannot run node 'UnknownBlock' (id 0), node 'UnknownMesh' (id 1)"});
    cases.push_back({emutest::Schema().node(0, "Camera", missing), "Camera (id 0): the device has no camera on socket CAM_E"});
    cases.push_back({emutest::Schema().node(0, "Camera", lut), "LUT4"});
    // The camera has one request and so just output "0". The link ends at an input that exists,
    // which leaves the missing output "7" as the only thing wrong.
    cases.push_back({emutest::Schema().node(0, "Camera", colourCamera(30.0f)).link(0, "dynamicOutputs", "7", 0, "", "inputControl"), "has no output 'dynamicOutputs/7'"});
    cases.push_back({emutest::Schema().node(0, "XLinkOut", std::string("not properties")), "unreadable properties"});
    zel::ColorCameraProperties tinyStill;
    // 1 x 1 is an explicit still size, but made even for 4:2:0 it becomes 0 x 0, which is the size
    // the message reports.
    tinyStill.stillWidth = 1;
    tinyStill.stillHeight = 1;
    cases.push_back({emutest::Schema().node(0, "ColorCamera", tinyStill), "ColorCamera (id 0): output still has no picture (0 x 0)"});
    // Sizes a user can ask for that the camera cannot make: refused, never rendered (a picture of
    // 100,000 pixels square would take 30 GB and end the emulator).
    zel::CameraProperties empty = colourCamera(30.0f);
    empty.outputRequests[0].size.value = std::pair<std::uint32_t, std::uint32_t>{0, 0};
    cases.push_back({emutest::Schema().node(0, "Camera", empty), "Camera (id 0): output 0 has no picture (0 x 0)"});
    zel::CameraProperties huge = colourCamera(30.0f);
    huge.outputRequests[0].size.value = std::pair<std::uint32_t, std::uint32_t>{100000, 100000};
    cases.push_back({emutest::Schema().node(0, "Camera", huge), "Camera (id 0): output 0 asks for 100000 x 100000, larger than the emulated camera gives (8192 x 8192)"});
    zel::CameraProperties beyondInt = colourCamera(30.0f);
    // 4,000,000,000 fits the unsigned field but not a signed 32-bit int, whose maximum is
    // 2,147,483,647. Narrowed, it would turn negative and pass a check for sizes that are too
    // large, so the message must show the full number.
    beyondInt.outputRequests[0].size.value = std::pair<std::uint32_t, std::uint32_t>{640, 4000000000u};
    cases.push_back({emutest::Schema().node(0, "Camera", beyondInt), "asks for 640 x 4000000000, larger"});
    zel::ColorCameraProperties hugePreview;
    hugePreview.previewWidth = 3000000000u;
    cases.push_back({emutest::Schema().node(0, "ColorCamera", hugePreview), "ColorCamera (id 0): output preview asks for 3000000000 x 300, larger"});
    // An alpha scaling outside OpenCV's free scaling of 0 to 1 (the host's capability form passes
    // any): refused, never handed to the undistortion.
    for(const float alpha : {2.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        zel::CameraProperties scaled = colourCamera(30.0f);
        scaled.outputRequests[0].enableUndistortion = true;
        // NaN is in the list because each ordered comparison with it is false: a test for "below 0
        // or above 1" alone would let it through.
        scaled.outputRequests[0].alphaScaling = alpha;
        cases.push_back({emutest::Schema().node(0, "Camera", scaled), "Camera (id 0): output 0 asks for alpha scaling"});
    }
    for(const auto& c : cases) {
        // Each case gets a graph of its own, so nothing of one refused schema can reach the next.
        // None is started; the refusal has to come from build().
        NodeGraph graph(emutest::deviceContext(&link));
        const std::string error = graph.build(c.schema.json());
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    NodeGraph graph(emutest::deviceContext(&link));
    // Here the JSON itself has the wrong shape, a number where the nodes belong. It must come back
    // as an error text like the others; the wording is left open.
    EXPECT_NE(graph.build(nlohmann::json{{"nodes", 3}}), "");
}

}  // namespace
