// Frames of the emulated camera, written as device packets and read back by the host's own stream
// message parser: metadata, pixels, packetized transfers, message groups and payloads passed as
// shared-memory descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "EmuSceneSupport.hpp"
#include "scene/CameraFrames.hpp"
#include "scene/Packets.hpp"
#include "scene/SharedFrameFiles.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

using zel::ImgFrame;
using namespace zel::emulator;

using Packets = std::vector<std::vector<std::uint8_t>>;

Packets collect(const zel::ADatatype& message, std::size_t maxPacketSize, bool metadataOnly = false) {
    Packets packets;
    writeMessage(message, maxPacketSize, metadataOnly, [&](zel::span<const std::uint8_t> a, zel::span<const std::uint8_t> b) {
        std::vector<std::uint8_t> packet(a.begin(), a.end());
        packet.insert(packet.end(), b.begin(), b.end());
        packets.push_back(std::move(packet));
    });
    return packets;
}

// The host reader's side: a packetized announcement gathers the raw pieces after it.
std::shared_ptr<zel::ADatatype> readOne(const Packets& packets, std::size_t& next) {
    const auto& packet = packets.at(next++);
    auto message = zel::StreamMessageParser::parseMessage(packet.data(), packet.size());
    if(auto header = std::dynamic_pointer_cast<zel::PacketizedData>(message)) {
        zel::PacketizedAssembler assembler(*header);
        while(assembler.expectsMore()) assembler.append(packets.at(next++));
        const auto joined = assembler.finish();
        return zel::StreamMessageParser::parseMessage(joined.data(), joined.size());
    }
    if(auto group = std::dynamic_pointer_cast<zel::MessageGroup>(message)) {
        for(auto& member : group->group) member.second = readOne(packets, next);
    }
    return message;
}

CameraOutput colourOutput() {
    CameraOutput output;
    output.socket = zel::CameraBoardSocket::CAM_A;
    output.sensorWidth = 1280;
    output.sensorHeight = 800;
    output.width = 640;
    output.height = 360;
    output.type = ImgFrame::Type::NV12;
    return output;
}

ImgFrame::CameraSettings settings() {
    ImgFrame::CameraSettings cam;
    cam.exposureTimeUs = 8000;
    cam.sensitivityIso = 400;
    cam.wbColorTemp = 5600;
    cam.fps = 30.0f;
    cam.sensorMode = 0;
    cam.sensorTemperatureC = 41.5f;
    return cam;
}

TEST(FramePackets, FrameRoundTripsThroughTheHostParser) {
    const auto calibration = emutest::roundCalibration();
    const auto when = std::chrono::steady_clock::time_point(std::chrono::seconds(1234) + std::chrono::nanoseconds(5678));
    const auto frame = makeFrame(calibration, colourOutput(), 42, when, settings(), false);
    const Packets packets = collect(*frame, 0);
    ASSERT_EQ(packets.size(), 1u);
    std::size_t next = 0;
    const auto parsed = std::dynamic_pointer_cast<ImgFrame>(readOne(packets, next));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->getSequenceNum(), 42);
    EXPECT_EQ(parsed->getTimestampDevice().time_since_epoch(), std::chrono::seconds(1234) + std::chrono::nanoseconds(5678));
    EXPECT_EQ(parsed->getTimestamp(), parsed->getTimestampDevice());
    EXPECT_EQ(parsed->getType(), ImgFrame::Type::NV12);
    EXPECT_EQ(parsed->getWidth(), 640u);
    EXPECT_EQ(parsed->getHeight(), 360u);
    EXPECT_EQ(parsed->getInstanceNum(), 0u);
    EXPECT_EQ(parsed->getExposureTime(), std::chrono::microseconds(8000));
    EXPECT_EQ(parsed->getSensitivity(), 400);
    EXPECT_EQ(parsed->getColorTemperature(), 5600);
    EXPECT_EQ(parsed->getSensorTemperature(), std::optional<float>(41.5f));
    EXPECT_EQ(parsed->getSourceWidth(), 1280u);
    EXPECT_EQ(parsed->getSourceHeight(), 800u);
    EXPECT_TRUE(parsed->validateTransformations());

    // The pixels are the scene at frame 42 of a 30 fps stream, as the host decodes them.
    const auto expected = renderOutput(calibration, colourOutput(), 42 / 30.0, false);
    const cv::Mat decoded = parsed->getCvFrame();
    EXPECT_LE(cv::norm(decoded, expected, cv::NORM_L1) / expected.total() / 3, 12.0);
    ASSERT_EQ(parsed->getData().size(), frame->getData().size());
    EXPECT_TRUE(std::equal(parsed->getData().begin(), parsed->getData().end(), frame->getData().begin()));

    // 640 x 360 crops 1280 x 800 to 1280 x 720 and halves it: the frame's intrinsics say so, with
    // the principal point moved up by the 40 cropped rows.
    const auto k = parsed->getTransformation().getIntrinsicMatrix();
    EXPECT_NEAR(k[0][0], 400.0f, 1e-3);
    EXPECT_NEAR(k[0][2], 320.0f, 1e-3);
    EXPECT_NEAR(k[1][2], 180.0f, 1e-3);
}

// The mean colour of a picture over the rectangle [x0, x1) x [y0, y1) in pixel coordinates (pixel k
// covers [k - 0.5, k + 0.5)), every pixel weighted by the part of it the rectangle covers.
cv::Vec3d meanOver(const cv::Mat& bgr, double x0, double y0, double x1, double y1) {
    cv::Vec3d sum(0, 0, 0);
    double area = 0.0;
    for(int v = static_cast<int>(std::floor(y0 + 0.5)); v <= static_cast<int>(std::floor(y1 + 0.5)); ++v) {
        const double wy = std::min(y1, v + 0.5) - std::max(y0, v - 0.5);
        if(wy <= 0.0 || v < 0 || v >= bgr.rows) continue;
        for(int u = static_cast<int>(std::floor(x0 + 0.5)); u <= static_cast<int>(std::floor(x1 + 0.5)); ++u) {
            const double wx = std::min(x1, u + 0.5) - std::max(x0, u - 0.5);
            if(wx <= 0.0 || u < 0 || u >= bgr.cols) continue;
            sum += cv::Vec3d(bgr.at<cv::Vec3b>(v, u)) * (wx * wy);
            area += wx * wy;
        }
    }
    return area > 0.0 ? sum / area : sum;
}

// A camera integrates the light over each pixel: an output pixel of a smaller picture is the mean of
// the full-sensor picture over the part of the sensor the transformation maps the pixel to. A
// transformation that placed the picture a pixel off, or scaled it wrongly, shows as the mean of
// other pixels.
TEST(FramePackets, FitModesKeepPictureAndGeometryTogether) {
    const auto calibration = emutest::roundCalibration();
    CameraOutput output = colourOutput();
    output.type = ImgFrame::Type::BGR888i;
    const auto full = renderOutput(calibration, CameraOutput{output.socket, 1280, 800, 1280, 800, output.type, Fit::Crop, false}, 0.0, false);
    for(const Fit fit : {Fit::Crop, Fit::Stretch, Fit::Letterbox}) {
        SCOPED_TRACE(static_cast<int>(fit));
        output.fit = fit;
        const auto transformation = outputTransformation(calibration, output);
        EXPECT_EQ(transformation.getSize(), (std::pair<std::size_t, std::size_t>(640, 360)));
        const auto picture = renderOutput(calibration, output, 0.0, false);
        int close = 0, total = 0;
        for(int v = 20; v < 340; v += 16) {
            for(int u = 20; u < 620; u += 16) {
                const auto from = transformation.invTransformPoint(zel::Point2f(u - 0.5f, v - 0.5f));
                const auto to = transformation.invTransformPoint(zel::Point2f(u + 0.5f, v + 0.5f));
                if(from.x < 0 || from.y < 0 || to.x > 1279.5f || to.y > 799.5f) continue;
                ++total;
                const cv::Vec3d mean = meanOver(full, from.x, from.y, to.x, to.y);
                // The full picture's pixels are rounded to whole levels, and one the footprint cuts
                // through brings its own mix of the texture cells it straddles: a few levels. A
                // picture one output pixel off misses by tens of levels at a third of the points.
                close += cv::norm(cv::Vec3d(picture.at<cv::Vec3b>(v, u)) - mean, cv::NORM_INF) <= 3.0;
            }
        }
        EXPECT_GT(total, 400);
        EXPECT_GT(close, total * 98 / 100);
    }
    output.fit = Fit::Letterbox;
    const auto boxed = renderOutput(calibration, output, 0.0, false);
    EXPECT_EQ(boxed.at<cv::Vec3b>(180, 2), cv::Vec3b(0, 0, 0));  // 1280 x 800 at 360 rows is 576 wide
}

TEST(FramePackets, LargeFramesArePacketizedAndMetadataOnlyCarriesNoPixels) {
    const auto calibration = emutest::roundCalibration();
    const auto frame = makeFrame(calibration, colourOutput(), 7, std::chrono::steady_clock::now(), settings(), false);
    const std::size_t total = frame->getData().size() + zel::StreamMessageParser::serializeMetadata(*frame).size();
    for(const std::size_t limit : {std::size_t(64 * 1024), total - 1, std::size_t(frame->getData().size() - 10)}) {
        const Packets packets = collect(*frame, limit);
        ASSERT_EQ(packets.size(), 1 + (total + limit - 1) / limit) << limit;
        for(std::size_t i = 1; i < packets.size(); ++i) EXPECT_LE(packets[i].size(), limit);
        std::size_t next = 0;
        const auto parsed = std::dynamic_pointer_cast<ImgFrame>(readOne(packets, next));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(next, packets.size());
        EXPECT_EQ(parsed->getSequenceNum(), 7);
        EXPECT_TRUE(std::equal(parsed->getData().begin(), parsed->getData().end(), frame->getData().begin(), frame->getData().end()));
    }
    EXPECT_EQ(collect(*frame, total).size(), 1u);

    const Packets bare = collect(*frame, 0, true);
    ASSERT_EQ(bare.size(), 1u);
    std::size_t next = 0;
    const auto parsed = std::dynamic_pointer_cast<ImgFrame>(readOne(bare, next));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->getData().empty());
    EXPECT_EQ(parsed->getWidth(), 640u);
}

TEST(FramePackets, GroupsTravelAsGroupPacketThenMembersInNameOrder) {
    const auto calibration = emutest::roundCalibration();
    CameraOutput left = colourOutput(), right = colourOutput();
    left.socket = zel::CameraBoardSocket::CAM_B;
    right.socket = zel::CameraBoardSocket::CAM_C;
    left.type = right.type = ImgFrame::Type::GRAY8;
    const auto now = std::chrono::steady_clock::now();
    zel::MessageGroup group;
    group.add("right", makeFrame(calibration, right, 3, now, settings(), true));
    group.add("left", makeFrame(calibration, left, 3, now, settings(), true));
    auto inner = std::make_shared<zel::MessageGroup>();
    inner->add("colour", makeFrame(calibration, colourOutput(), 3, now, settings(), false));
    group.add("nested", inner);

    const Packets packets = collect(group, 100 * 1024);
    std::size_t next = 0;
    const auto parsed = std::dynamic_pointer_cast<zel::MessageGroup>(readOne(packets, next));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(next, packets.size());
    EXPECT_EQ(parsed->getMessageNames(), (std::vector<std::string>{"left", "nested", "right"}));
    EXPECT_EQ(std::dynamic_pointer_cast<ImgFrame>((*parsed)["left"])->getInstanceNum(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<ImgFrame>((*parsed)["right"])->getInstanceNum(), 2u);
    const auto nested = std::dynamic_pointer_cast<zel::MessageGroup>((*parsed)["nested"]);
    ASSERT_TRUE(nested);
    EXPECT_EQ(std::dynamic_pointer_cast<ImgFrame>((*nested)["colour"])->getType(), ImgFrame::Type::NV12);

    zel::MessageGroup broken;
    broken.group["hole"] = nullptr;
    EXPECT_THROW(collect(broken, 0), std::invalid_argument);
}

// A link to a host on this machine: a payload in shared memory goes as its descriptor beside its
// trailer, never split, also as a group member; other payloads still go as bytes (split when large),
// and metadata-only streams pass no descriptor.
TEST(FramePackets, SharedMemoryPayloadsTravelAsDescriptorsAlsoInGroups) {
    struct Packet {
        std::vector<std::uint8_t> bytes;
        int fd = -1;  // our own duplicate, as the socket would hand it over
    };
    const auto write = [](const zel::ADatatype& message, bool metadataOnly) {
        std::vector<Packet> packets;
        writeMessage(
            message,
            100 * 1024,
            metadataOnly,
            [&](zel::span<const std::uint8_t> a, zel::span<const std::uint8_t> b) {
                Packet packet;
                packet.bytes.assign(a.begin(), a.end());
                packet.bytes.insert(packet.bytes.end(), b.begin(), b.end());
                packets.push_back(std::move(packet));
            },
            [&](long fd, zel::span<const std::uint8_t> data) {
                packets.push_back(Packet{std::vector<std::uint8_t>(data.begin(), data.end()), fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0)});
            });
        return packets;
    };
    const auto calibration = emutest::roundCalibration();
    CameraOutput left = colourOutput(), right = colourOutput();
    left.socket = zel::CameraBoardSocket::CAM_B;
    right.socket = zel::CameraBoardSocket::CAM_C;
    const auto now = std::chrono::steady_clock::now();
    auto shared = makeFrame(calibration, left, 5, now, settings(), false);
    auto bytes = makeFrame(calibration, right, 5, now, settings(), false);
    const std::vector<std::uint8_t> leftPixels(shared->getData().begin(), shared->getData().end());
    SharedFrameFiles files;
    files.place(*shared);
    const long sharedFd = dynamic_cast<const zel::SharedMemory&>(*shared->data).getFd();
    zel::MessageGroup group;
    group.add("left", shared);
    group.add("right", bytes);

    auto packets = write(group, false);
    // The group's packet, the left frame's trailer with its descriptor, then the right frame's
    // announcement and its four pieces (345600 bytes of pixels and the trailer, 100 KiB a piece).
    ASSERT_EQ(packets.size(), 1u + 1u + 1u + 4u);
    EXPECT_LT(packets[0].fd, 0);
    ASSERT_GE(packets[1].fd, 0);
    EXPECT_EQ(packets[1].bytes.size(), zel::StreamMessageParser::serializeMetadata(*shared).size());
    struct stat ours {}, passed {};
    ASSERT_EQ(fstat(static_cast<int>(sharedFd), &ours), 0);
    ASSERT_EQ(fstat(packets[1].fd, &passed), 0);
    EXPECT_EQ(ours.st_ino, passed.st_ino);
    for(std::size_t i = 2; i < packets.size(); ++i) EXPECT_LT(packets[i].fd, 0);

    // The host's parser maps the passed file as the member's payload.
    std::size_t next = 0;
    const std::function<std::shared_ptr<zel::ADatatype>()> read = [&]() -> std::shared_ptr<zel::ADatatype> {
        auto& packet = packets.at(next++);
        auto message = zel::StreamMessageParser::parseMessage(packet.bytes.data(), packet.bytes.size(), std::exchange(packet.fd, -1));
        if(auto header = std::dynamic_pointer_cast<zel::PacketizedData>(message)) {
            zel::PacketizedAssembler assembler(*header);
            while(assembler.expectsMore()) assembler.append(packets.at(next++).bytes);
            const auto joined = assembler.finish();
            return zel::StreamMessageParser::parseMessage(joined.data(), joined.size());
        }
        if(auto g = std::dynamic_pointer_cast<zel::MessageGroup>(message)) {
            for(auto& member : g->group) member.second = read();
        }
        return message;
    };
    const auto parsed = std::dynamic_pointer_cast<zel::MessageGroup>(read());
    ASSERT_TRUE(parsed);
    const auto parsedLeft = std::dynamic_pointer_cast<ImgFrame>((*parsed)["left"]);
    const auto parsedRight = std::dynamic_pointer_cast<ImgFrame>((*parsed)["right"]);
    ASSERT_TRUE(parsedLeft && parsedRight);
    EXPECT_NE(dynamic_cast<const zel::SharedMemory*>(parsedLeft->data.get()), nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(parsedLeft->getData().begin(), parsedLeft->getData().end()), leftPixels);
    EXPECT_TRUE(std::equal(parsedRight->getData().begin(), parsedRight->getData().end(), bytes->getData().begin(), bytes->getData().end()));

    // Metadata only: no pixels, so nothing to pass.
    for(auto& packet : write(*shared, true)) {
        EXPECT_LT(packet.fd, 0);
        if(packet.fd >= 0) close(packet.fd);
    }
}

}  // namespace
