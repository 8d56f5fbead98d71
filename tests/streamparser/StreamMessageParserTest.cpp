// The stream packet codec: trailer checks, datatype dispatch, payload attachment and round trips.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "pipeline/datatype/DatatypeDecoders.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationConfig.hpp"
#include "zelvio/pipeline/datatype/AutoCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CalibrationMetrics.hpp"
#include "zelvio/pipeline/datatype/CalibrationQuality.hpp"
#include "zelvio/pipeline/datatype/CoverageData.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/DynamicCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/datatype/MapData.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationControl.hpp"
#include "zelvio/pipeline/datatype/MultiDeviceCalibrationResult.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"
#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"
#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/EncodedFrame.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

using zel::StreamMessageParser;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A packet of `total` bytes whose trailer announces `metadataSize` and `datatype`.
Bytes packetWithTrailer(std::size_t total, std::int32_t metadataSize, std::int32_t datatype) {
    // The trailer is the last 24 bytes: datatype, metadata size, then the 16-byte marker.
    // Everything before it stays zero. total must be at least 24, or the offsets wrap below zero.
    Bytes p(total, 0);
    std::memcpy(p.data() + total - 24, &datatype, 4);
    std::memcpy(p.data() + total - 20, &metadataSize, 4);
    std::memcpy(p.data() + total - 16, StreamMessageParser::marker, 16);
    return p;
}

// Puts the payload first, then what serializeMetadata returns, which is the metadata with its
// 24-byte trailer. With a payload of 3 bytes, the metadata therefore starts at offset 3.
Bytes packetOf(const zel::ADatatype& message, const Bytes& payload) {
    Bytes p = payload;
    const Bytes trailer = StreamMessageParser::serializeMetadata(message);
    p.insert(p.end(), trailer.begin(), trailer.end());
    return p;
}

// Turns the outcome of a parse into text, so that refusal and acceptance can be compared in one
// line. An exception not derived from std::runtime_error passes through and fails the test.
std::string parseError(const Bytes& packet) {
    try {
        StreamMessageParser::parseMessage(packet.data(), packet.size());
    } catch(const std::runtime_error& e) {
        return e.what();
    }
    return "<accepted>";
}

// fcntl reports EBADF just for a number that names no open descriptor; another failure still
// counts as open. The kernel may hand a closed number out again, so ask before opening anything
// else.
bool descriptorOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Makes an anonymous file in memory with these bytes; the descriptor belongs to the caller until a
// parse takes it. EXPECT is used because ASSERT cannot return from a function that has a result.
// The file offset is left at the end of the bytes written.
int memfdWith(const Bytes& bytes) {
    const int fd = memfd_create("zelvio-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

}  // namespace

TEST(StreamMessageParser, TrailerChecks) {
    // The tail of the expected messages for the 100-byte cases; the metadata size is appended to
    // it for each.
    const std::string sfx100 = ", total size 100, type 1, metadata size ";
    struct Case {
        std::size_t total;
        std::int32_t metadataSize;
        std::string expected;  // empty: accepted by the trailer check
    };
    // A 100-byte packet has room for 100 - 24 = 76 bytes of metadata, so 76 passes and leaves no
    // payload. Sizes 77 to 84 get one message and 85 upwards the other; 84 is what remains beside
    // the 16-byte marker. INT32_MAX checks that adding the trailer's length to the size does not
    // overflow into an accepted value.
    const Case cases[] = {
        {24, 0, ""},
        {23, 0, "Bad packet, couldn't parse (not enough data), total size 23"},
        {100, 76, ""},
        {100, 77, "Bad packet, couldn't parse (data too small)" + sfx100 + "77"},
        {100, 84, "Bad packet, couldn't parse (data too small)" + sfx100 + "84"},
        {100, 85, "Bad packet, couldn't parse (metadata size larger than packet length)" + sfx100 + "85"},
        {100, -1, "Bad packet, couldn't parse (metadata size negative)" + sfx100 + "-1"},
        {100, INT32_MAX, "Bad packet, couldn't parse (metadata size larger than packet length)" + sfx100 + "2147483647"},
    };
    for(const auto& c : cases) {
        // packetWithTrailer cannot write a trailer into fewer than 24 bytes, so the short case is
        // plain zeros.
        Bytes p = c.total >= 24 ? packetWithTrailer(c.total, c.metadataSize, 1) : Bytes(c.total, 0);
        std::string error;
        zel::PacketLayout layout;
        try {
            layout = StreamMessageParser::checkTrailer(p.data(), p.size());
        } catch(const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.expected) << "total " << c.total << " metadata " << c.metadataSize;
        if(c.expected.empty()) {
            // The three parts must fill the packet exactly: for 100 bytes with 76 of metadata the
            // payload size comes out as 0.
            EXPECT_EQ(layout.dataSize + layout.metadataSize + 24, c.total);
        }
    }
    // A valid pointer with length 0, so that the refusal comes from the size and not from a null
    // pointer.
    const std::uint8_t byte = 0;
    EXPECT_STREQ([&] {
        try {
            StreamMessageParser::checkTrailer(&byte, 0);
        } catch(const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    }().c_str(),
                 "Bad packet, couldn't parse (not enough data), total size 0");
    // Null with a plausible length has to be refused before the trailer is read through it.
    EXPECT_THROW(StreamMessageParser::checkTrailer(nullptr, 100), std::runtime_error);
}

TEST(StreamMessageParser, DatatypeDispatch) {
    // 78 and -1 name no known kind and share one message, while 52 is recognised and refused with
    // a message of its own, of which just a part is compared.
    EXPECT_EQ(parseError(packetWithTrailer(24, 0, 78)), "Bad packet, couldn't parse");
    EXPECT_EQ(parseError(packetWithTrailer(24, 0, -1)), "Bad packet, couldn't parse");
    EXPECT_NE(parseError(packetWithTrailer(24, 0, 52)).find("Cannot parse custom Transformable on device"), std::string::npos);

    // Tag 0 is a bare message with an empty payload, whatever the bytes were.
    Bytes bare = packetWithTrailer(40, 4, 0);
    // Of the 40 bytes, 24 are trailer and 4 metadata, which leaves 12 that would be payload for
    // another kind; here they are dropped.
    auto message = StreamMessageParser::parseMessage(bare.data(), bare.size());
    EXPECT_EQ(message->getDatatype(), zel::DatatypeEnum::ADatatype);
    EXPECT_TRUE(message->data->getData().empty());

    // A kind whose metadata is empty cannot decode.
    EXPECT_EQ(parseError(packetWithTrailer(24, 0, 1)), "Read Limit Reached");
}

TEST(StreamMessageParser, MemberCountAndTrailingBytes) {
    zel::Buffer buffer;
    buffer.sequenceNum = 9;
    Bytes metadata;
    zel::DatatypeEnum tag{};
    buffer.serialize(metadata, tag);
    // The second metadata byte is the member count, 4 for a Buffer. The patches below rely on this
    // position, so the test stops here if the layout is another.
    ASSERT_EQ(metadata[1], 0x04);

    // Builds the trailer by hand around bytes that no message would serialize to. The announced
    // size is that of the altered metadata, so the trailer check passes and the decoder itself has
    // to judge the bytes. There is no payload.
    auto withMetadata = [&](Bytes meta) {
        Bytes p = meta;
        const auto size = static_cast<std::int32_t>(meta.size());
        const std::int32_t type = 1;
        p.resize(p.size() + 24);
        std::memcpy(p.data() + meta.size(), &type, 4);
        std::memcpy(p.data() + meta.size() + 4, &size, 4);
        std::memcpy(p.data() + meta.size() + 8, StreamMessageParser::marker, 16);
        return p;
    };
    Bytes wrongCount = metadata;
    // Three where the decoder expects four: the count has to match exactly, so fewer members are
    // not taken as an older or shorter form.
    wrongCount[1] = 0x03;
    EXPECT_EQ(parseError(withMetadata(wrongCount)), "Invalid Member Count");
    Bytes notAStructure = metadata;
    // Replaces the code that opens a structure with the one that opens an array, so decoding stops
    // at the very first byte.
    notAStructure[0] = 0xBA;
    EXPECT_EQ(parseError(withMetadata(notAStructure)), "Unexpected Encoding Type");

    Bytes extra = metadata;
    // The additional byte lies inside the announced metadata size, after the last member. Decoding
    // ends with the fourth member and leaves it unread, so the message is accepted.
    extra.push_back(0x55);
    auto p = withMetadata(extra);
    auto parsed = std::dynamic_pointer_cast<zel::Buffer>(StreamMessageParser::parseMessage(p.data(), p.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sequenceNum, 9);
}

TEST(StreamMessageParser, MarkerMismatchStillAcceptedOnSizes) {
    zel::Buffer buffer;
    Bytes p = packetOf(buffer, {1, 2, 3});
    // Flips the last byte of the packet, which is the last of the marker. The sizes still add up,
    // and they decide: the packet parses and its three payload bytes come out.
    p.back() ^= 0xFF;
    auto message = StreamMessageParser::parseMessage(p.data(), p.size(), -1, "test-stream");
    EXPECT_EQ(message->data->getData().size(), 3u);
}

TEST(StreamMessageParser, SharedMemoryPayloadIsTheWholeFile) {
    zel::Buffer buffer;
    buffer.sequenceNum = 3;
    const Bytes file(5000, 0x5A);
    // From the parse on, the descriptor belongs to the message, so the test does not close it.
    const int fd = memfdWith(file);
    const Bytes packet = packetOf(buffer, {1, 2});  // packet bytes are not the payload
    auto message = StreamMessageParser::parseMessage(packet.data(), packet.size(), fd);
    // A view into the mapped file, not a copy; it may be read just until the message is released
    // below.
    auto data = message->data->getData();
    ASSERT_EQ(data.size(), file.size());
    EXPECT_EQ(data[4999], 0x5A);
    // The pointer made by this cast is a temporary and is gone at the end of the statement, so the
    // message is again the one holder of the memory when it is reset.
    EXPECT_TRUE(std::dynamic_pointer_cast<zel::SharedMemory>(message->data));
    message.reset();
    EXPECT_FALSE(descriptorOpen(fd)) << "the message owned and closed the descriptor";
}

TEST(StreamMessageParser, RefusedPacketClosesItsDescriptor) {
    // In order: metadata of 10 bytes that cannot fit beside the trailer in 30, an unknown kind,
    // the custom kind, the bare message of tag 0, and a packet too short for a trailer. They leave
    // the parser at different points, and each way out has to release the descriptor.
    const Bytes refused[] = {packetWithTrailer(30, 10, 1), packetWithTrailer(24, 0, 78), packetWithTrailer(24, 0, 52), packetWithTrailer(24, 0, 0), Bytes(10, 0)};
    for(const auto& packet : refused) {
        const int fd = memfdWith(Bytes(16, 1));
        try {
            // The result is discarded, so a message that is accepted after all, as tag 0 gives,
            // dies at once and must not leave the descriptor open either. Hence the empty handler
            // and no check that something was thrown.
            StreamMessageParser::parseMessage(packet.data(), packet.size(), fd);
        } catch(const std::runtime_error&) {
        }
        EXPECT_FALSE(descriptorOpen(fd)) << "packet of " << packet.size() << " bytes leaked its descriptor";
    }
}

TEST(StreamMessageParser, SerializeMetadataLayout) {
    // A null message gives no bytes at all, not a trailer with size 0.
    EXPECT_TRUE(StreamMessageParser::serializeMetadata(std::shared_ptr<const zel::ADatatype>()).empty());
    zel::Buffer buffer;
    Bytes metadata;
    zel::DatatypeEnum tag{};
    buffer.serialize(metadata, tag);
    const Bytes trailer = StreamMessageParser::serializeMetadata(buffer);
    ASSERT_EQ(trailer.size(), metadata.size() + 24);
    // The metadata stands unchanged at the front, and the datatype, the size and the marker follow
    // it. The reads below go by the same offsets as the packets this file builds by hand.
    EXPECT_TRUE(std::equal(metadata.begin(), metadata.end(), trailer.begin()));
    std::int32_t type = 0, size = 0;
    std::memcpy(&type, trailer.data() + metadata.size(), 4);
    std::memcpy(&size, trailer.data() + metadata.size() + 4, 4);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(size, static_cast<std::int32_t>(metadata.size()));
    EXPECT_EQ(0, std::memcmp(trailer.data() + trailer.size() - 16, StreamMessageParser::marker, 16));
}

// Every kind with a link form survives payload + trailer -> parseMessage with identical metadata.
TEST(StreamMessageParser, RoundTripEveryKind) {
    // One row of the round-trip table: a name for failure messages and a maker that returns a new
    // message on each call, so the coverage check and the round trip do not share objects.
    struct Kind {
        const char* name;
        std::function<std::shared_ptr<zel::Buffer>()> make;
    };
    const std::vector<Kind> kinds = {
        {"Buffer",
         [] {
             auto m = std::make_shared<zel::Buffer>();
             // The numbers in this message all differ, so a decoder that mixed up two members
             // would give other metadata when the result is serialized again.
             m->sequenceNum = 42;
             m->ts = {1, 2};
             m->tsDevice = {3, 4};
             m->tsSystem = zel::Timestamp{5, 6};
             return m;
         }},
        {"BenchmarkReport",
         [] {
             auto m = std::make_shared<zel::BenchmarkReport>();
             m->fps = 29.5f;
             m->latencies = {0.1f, 0.2f};
             return m;
         }},
        {"MessageGroup", [] { return std::make_shared<zel::MessageGroup>(); }},
        {"PacketizedData",
         [] {
             auto m = std::make_shared<zel::PacketizedData>();
             m->numPackets = 3;
             m->totalSize = 1000;
             return m;
         }},
        {"TransformData", [] { return std::make_shared<zel::TransformData>(); }},
        {"Odometry", [] { return std::make_shared<zel::Odometry>(); }},
        {"SystemInformation", [] { return std::make_shared<zel::SystemInformation>(); }},
        {"SystemInformationQEL4", [] { return std::make_shared<zel::SystemInformationQEL4>(); }},
        {"TrackedFeatures", [] { return std::make_shared<zel::TrackedFeatures>(); }},
        {"ImgFrame",
         [] {
             auto m = std::make_shared<zel::ImgFrame>();
             // Width and height describe a 2 by 2 picture while the payload attached later is 4
             // arbitrary bytes; the round trip looks at metadata and bytes, not at the picture.
             m->fb.width = 2;
             m->fb.height = 2;
             m->instanceNum = 1;
             m->sequenceNum = 77;
             return m;
         }},
        {"PipelineEvent",
         [] {
             auto m = std::make_shared<zel::PipelineEvent>();
             m->nodeId = 5;
             m->queueSize = 3u;
             m->source = "in";
             return m;
         }},
        {"PipelineState", [] { return std::make_shared<zel::PipelineState>(); }},
        {"EncodedFrame",
         [] {
             auto m = std::make_shared<zel::EncodedFrame>();
             m->sequenceNum = 8;
             return m;
         }},
        {"ImgAnnotations", [] { return std::make_shared<zel::ImgAnnotations>(); }},
        {"PipelineEventAggregationConfig", [] { return std::make_shared<zel::PipelineEventAggregationConfig>(); }},
        {"AutoCalibrationConfig",
         [] {
             auto m = std::make_shared<zel::AutoCalibrationConfig>();
             m->mode = zel::AutoCalibrationConfig::Mode::CONTINUOUS;
             m->sleepingTime = 12;
             m->dataConfidenceThreshold = 0.25;
             m->maxImagesPerRecalibration = 4;
             m->flashCalibration = false;
             return m;
         }},
        {"DynamicCalibrationControl", [] { return std::make_shared<zel::DynamicCalibrationControl>(); }},
        {"DynamicCalibrationResult", [] { return std::make_shared<zel::DynamicCalibrationResult>(); }},
        {"AutoCalibrationResult", [] { return std::make_shared<zel::AutoCalibrationResult>(); }},
        {"CalibrationQuality", [] { return std::make_shared<zel::CalibrationQuality>(); }},
        {"CalibrationMetrics", [] { return std::make_shared<zel::CalibrationMetrics>(); }},
        {"CoverageData", [] { return std::make_shared<zel::CoverageData>(); }},
        {"EdgeDetectorConfig",
         [] {
             auto m = std::make_shared<zel::EdgeDetectorConfig>();
             // Two different 3 by 3 kernels, so that nested lists are carried and an exchange of
             // the horizontal and the vertical one would be noticed.
             m->setSobelFilterKernels({{1, 0, -1}, {2, 0, -2}, {1, 0, -1}}, {{1, 2, 1}, {0, 0, 0}, {-1, -2, -1}});
             return m;
         }},
        {"FeatureTrackerConfig",
         [] {
             auto m = std::make_shared<zel::FeatureTrackerConfig>();
             m->setNumTargetFeatures(64).setHwMotionEstimation();
             return m;
         }},
        {"ThermalConfig",
         [] {
             auto m = std::make_shared<zel::ThermalConfig>();
             m->imageParams.orientation = zel::ThermalConfig::ThermalImageOrientation::FLIP;
             m->ambientParams.distance = 3;
             return m;
         }},
        {"AlignConfig", [] { return std::make_shared<zel::AlignConfig>(); }},
        {"AprilTagConfig", [] { return std::make_shared<zel::AprilTagConfig>(); }},
        {"AprilTags", [] { return std::make_shared<zel::AprilTags>(); }},
        {"CameraControl", [] { return std::make_shared<zel::CameraControl>(); }},
        {"DetectionParserConfig", [] { return std::make_shared<zel::DetectionParserConfig>(); }},
        {"GPUStereoConfig", [] { return std::make_shared<zel::GPUStereoConfig>(); }},
        {"GateControl", [] { return std::make_shared<zel::GateControl>(); }},
        {"IMUData", [] { return std::make_shared<zel::IMUData>(); }},
        {"ImageAlignConfig", [] { return std::make_shared<zel::ImageAlignConfig>(); }},
        {"ImageFiltersConfig", [] { return std::make_shared<zel::ImageFiltersConfig>(); }},
        {"ImageManipConfig",
         [] {
             auto m = std::make_shared<zel::ImageManipConfig>();
             // Adds operations to the configuration as well as an output type, so the round trip
             // covers a message whose content is a list of steps and not just plain numbers.
             m->addCrop(1, 2, 3, 4).addRotateDeg(10).setFrameType(zel::ImgFrame::Type::NV12);
             return m;
         }},
        {"ImgDetections", [] { return std::make_shared<zel::ImgDetections>(); }},
        {"ImgDetectionsFilterConfig",
         [] {
             auto m = std::make_shared<zel::ImgDetectionsFilterConfig>();
             // 1 fits the shortest integer form and 70000 is above 65535, so the list holds labels
             // of different encoded lengths.
             m->labelsToKeep = std::vector<std::uint32_t>{1, 70000};
             m->setConfidenceRange(0.25f, 0.75f).setSizeRange(4.0f, 900.0f);
             m->regionOfInterest = zel::Rect(10, 20, 300, 200);
             m->maxDetections = 7;
             m->overlapMode = 2;
             zel::ImgTransformation reference;
             // A transformation with its size, source size and a scale set, nested inside a
             // configuration; it takes the decoder through a whole structure within a member.
             reference.setSize(640, 480).setSourceSize(1280, 960).addScale(0.5f, 0.5f);
             m->reference = reference;
             return m;
         }},
        {"MapData", [] { return std::make_shared<zel::MapData>(); }},
        {"NNData", [] { return std::make_shared<zel::NNData>(); }},
        {"NeuralDepthConfig", [] { return std::make_shared<zel::NeuralDepthConfig>(); }},
        {"ObjectTrackerConfig", [] { return std::make_shared<zel::ObjectTrackerConfig>(); }},
        {"PointCloudConfig", [] { return std::make_shared<zel::PointCloudConfig>(); }},
        {"PointCloudData", [] { return std::make_shared<zel::PointCloudData>(); }},
        {"RGBDData", [] { return std::make_shared<zel::RGBDData>(); }},
        {"SegmentationMask", [] { return std::make_shared<zel::SegmentationMask>(); }},
        {"SegmentationParserConfig", [] { return std::make_shared<zel::SegmentationParserConfig>(); }},
        {"SpatialImgDetections", [] { return std::make_shared<zel::SpatialImgDetections>(); }},
        {"SpatialLocationCalculatorConfig", [] { return std::make_shared<zel::SpatialLocationCalculatorConfig>(); }},
        {"SpatialLocationCalculatorData", [] { return std::make_shared<zel::SpatialLocationCalculatorData>(); }},
        {"StereoDepthConfig", [] { return std::make_shared<zel::StereoDepthConfig>(); }},
        {"ToFConfig", [] { return std::make_shared<zel::ToFConfig>(); }},
        {"ToFDepthConfidenceFilterConfig", [] { return std::make_shared<zel::ToFDepthConfidenceFilterConfig>(); }},
        {"Tracklets", [] { return std::make_shared<zel::Tracklets>(); }},
        {"VppConfig", [] { return std::make_shared<zel::VppConfig>(); }},
        {"Classifications", [] { return std::make_shared<zel::beta::Classifications>(); }},
        {"Keypoints", [] { return std::make_shared<zel::beta::Keypoints>(); }},
        {"Clusters", [] { return std::make_shared<zel::beta::Clusters>(); }},
        {"Map2D", [] { return std::make_shared<zel::beta::Map2D>(); }},
        {"Lines", [] { return std::make_shared<zel::beta::Lines>(); }},
        {"Predictions", [] { return std::make_shared<zel::beta::Predictions>(); }},
        {"FastSAMParserConfig", [] { return std::make_shared<zel::beta::FastSAMParserConfig>(); }},
        {"HRNetParserConfig", [] { return std::make_shared<zel::beta::HRNetParserConfig>(); }},
        {"MLSDParserConfig", [] { return std::make_shared<zel::beta::MLSDParserConfig>(); }},
        {"MPPalmDetectionParserConfig", [] { return std::make_shared<zel::beta::MPPalmDetectionParserConfig>(); }},
        {"PPTextDetectionParserConfig", [] { return std::make_shared<zel::beta::PPTextDetectionParserConfig>(); }},
        {"RFDETRParserConfig", [] { return std::make_shared<zel::beta::RFDETRParserConfig>(); }},
        {"SCRFDParserConfig", [] { return std::make_shared<zel::beta::SCRFDParserConfig>(); }},
        {"SuperAnimalParserConfig", [] { return std::make_shared<zel::beta::SuperAnimalParserConfig>(); }},
        {"YuNetParserConfig", [] { return std::make_shared<zel::beta::YuNetParserConfig>(); }},
        {"ClassificationSequenceParserConfig", [] { return std::make_shared<zel::beta::ClassificationSequenceParserConfig>(); }},
        {"MapOutputParserConfig", [] { return std::make_shared<zel::beta::MapOutputParserConfig>(); }},
        {"XFeatMonoParserConfig", [] { return std::make_shared<zel::beta::XFeatMonoParserConfig>(); }},
        {"XFeatStereoParserConfig", [] { return std::make_shared<zel::beta::XFeatStereoParserConfig>(); }},
        {"MultiDeviceCalibrationControl", [] { return std::make_shared<zel::beta::MultiDeviceCalibrationControl>(); }},
        {"MultiDeviceCalibrationResult",
         [] {
             auto m = std::make_shared<zel::beta::MultiDeviceCalibrationResult>();
             m->success = false;
             m->metric1 = 0.75;
             m->metric2 = 0.002;
             // A failed result with a text, so that a string of some length is part of the
             // metadata.
             m->errorMessage = "stopped";
             return m;
         }},
    };
    // The table holds every kind the stream decodes, so a kind that gains a decoder gains a row.
    std::set<zel::DatatypeEnum> covered;
    // Built once here just to ask each row for its datatype; the names in the table are not used
    // for the check, so a mistyped name cannot hide a gap.
    for(const auto& kind : kinds) covered.insert(kind.make()->getDatatype());
    // Goes from the decoders to the table: a decoder without a row fails. A row whose kind has no
    // built-in decoder is not found here, but its parse below would be.
    for(const auto& row : zel::builtinDecoders()) EXPECT_EQ(covered.count(row.datatype), 1u) << "no round trip for datatype " << static_cast<int>(row.datatype);
    for(const auto& kind : kinds) {
        auto original = kind.make();
        const Bytes payload{9, 8, 7, 6};
        const Bytes packet = packetOf(*original, payload);
        // Declared outside the macro, because ASSERT_NO_THROW runs its statement in a block of its
        // own and the result is needed afterwards.
        std::shared_ptr<zel::ADatatype> parsed;
        ASSERT_NO_THROW(parsed = StreamMessageParser::parseMessage(packet.data(), packet.size())) << kind.name;
        EXPECT_EQ(parsed->getDatatype(), original->getDatatype()) << kind.name;
        // The kinds share no comparison operator here, so equality is judged by serializing both
        // messages again. A member that the decoder lost or changed shows up as different bytes.
        EXPECT_EQ(StreamMessageParser::serializeMetadata(*parsed), StreamMessageParser::serializeMetadata(*original)) << kind.name;
        auto data = parsed->data->getData();
        EXPECT_EQ(Bytes(data.begin(), data.end()), payload) << kind.name;
    }
}

TEST(StreamMessageParser, LinkPacketDescriptor) {
    zel::Buffer buffer;
    buffer.sequenceNum = 11;
    Bytes bytes = packetOf(buffer, {4, 5, 6});
    streamPacketDesc_t packet{};
    // The descriptor structure borrows the vector's bytes, so the vector has to live until the
    // last parse of this packet.
    packet.data = bytes.data();
    packet.length = static_cast<std::uint32_t>(bytes.size());
    // -1 says that no file descriptor travels with the packet, so the payload is the 3 bytes in
    // front of the metadata.
    packet.fd = -1;
    auto parsed = std::dynamic_pointer_cast<zel::Buffer>(StreamMessageParser::parseMessage(&packet));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sequenceNum, 11);
    EXPECT_EQ(parsed->getData().size(), 3u);
    // The cast gives null the packet pointer's type, so this overload is the one that has to
    // refuse it.
    EXPECT_THROW(StreamMessageParser::parseMessage(static_cast<streamPacketDesc_t*>(nullptr)), std::runtime_error);

    // A descriptor travelling with the packet is taken: the packet no longer names it.
    packet.fd = memfdWith(Bytes(64, 2));
    auto shared = StreamMessageParser::parseMessage(&packet);
    // Ownership moves to the message, and -1 keeps whoever releases the packet afterwards from
    // closing the same number a second time.
    EXPECT_EQ(packet.fd, -1);
    EXPECT_EQ(shared->data->getData().size(), 64u);
}

// The payload is copied into memory the decoded message holds alone, never into memory another
// message or owner shares: a decoder registered for a kind may hand out a message whose memory is
// held elsewhere too, and the holder's bytes must not change under it.
namespace {
// What the registered decoder hands out in the current case; a decoder is a plain function.
std::function<std::shared_ptr<zel::ADatatype>()> decodedMessage;
// A plain function cannot capture the case at hand, so it goes through the variable above. It
// ignores the metadata it is given and returns whatever message the case makes.
std::shared_ptr<zel::ADatatype> decodeCurrentCase(const std::uint8_t*, std::size_t) {
    return decodedMessage();
}
// Puts the built-in decoder of a kind back when the test that replaced it ends.
class MetadataDecoderGuard {
   public:
    explicit MetadataDecoderGuard(zel::DatatypeEnum datatype) : datatype_(datatype) {}
    // Looks the kind up in the built-in table and registers that decoder again. The registration
    // outlives a single test, so without this the later tests would receive the made-up messages.
    // A kind without a built-in decoder would be left as it is.
    ~MetadataDecoderGuard() {
        for(const auto& row : zel::builtinDecoders()) {
            if(row.datatype == datatype_) StreamMessageParser::registerDecoder(datatype_, row.decoder);
        }
    }
    // A copy would put the decoder back at its own end, while the original's test might still need
    // the replacement.
    MetadataDecoderGuard(const MetadataDecoderGuard&) = delete;
    MetadataDecoderGuard& operator=(const MetadataDecoderGuard&) = delete;

   private:
    zel::DatatypeEnum datatype_;
};
}  // namespace

TEST(StreamMessageParser, MemoryAnotherHolderHasIsNeverWrittenInto) {
    // An owner with the memory as a plain member, for the case in which a message points into an
    // object that somebody else keeps.
    struct Holder {
        zel::VectorMemory memory;
    };
    // Memory nobody counts (an empty owner), as a shared payload of many messages is.
    static zel::VectorMemory uncounted;
    // A way in which decoded memory can be shared. make returns the message and sets other to the
    // second holder, which keeps that memory alive across the parse; otherBytes then reads through
    // this holder and must find otherBefore both times.
    struct Case {
        const char* reason;
        // Makes the decoded message; `other` is what must keep its bytes.
        std::function<std::shared_ptr<zel::ADatatype>(std::shared_ptr<void>& other)> make;
        // The bytes the other holder sees, read after the parse.
        std::function<Bytes(const std::shared_ptr<void>& other)> otherBytes;
        Bytes otherBefore;
    };
    // Copies the bytes out, so that a comparison does not depend on memory that is released in the
    // meantime.
    const auto memoryBytes = [](const zel::Memory& memory) {
        const auto span = memory.getData();
        return Bytes(span.begin(), span.end());
    };
    const std::vector<Case> cases = {
        {"an empty vector memory another message holds",
         [](std::shared_ptr<void>& other) {
             auto kept = std::make_shared<zel::Buffer>();
             auto message = std::make_shared<zel::Buffer>();
             // Both messages now hold the same memory, with a use count of 2. Being empty does not
             // make it free to fill: the payload would appear in kept as well.
             message->data = kept->data;
             other = kept;
             return message;
         },
         [&](const std::shared_ptr<void>& other) { return memoryBytes(*std::static_pointer_cast<zel::Buffer>(other)->data); },
         {}},
        {"a vector memory with bytes another message holds",
         [](std::shared_ptr<void>& other) {
             auto kept = std::make_shared<zel::Buffer>();
             // Here the shared memory has content, so a careless copy would overwrite the 7s or
             // change their number.
             kept->setData(Bytes{7, 7, 7});
             auto message = std::make_shared<zel::Buffer>();
             message->data = kept->data;
             other = kept;
             return message;
         },
         [&](const std::shared_ptr<void>& other) { return memoryBytes(*std::static_pointer_cast<zel::Buffer>(other)->data); },
         {7, 7, 7}},
        {"an empty vector memory inside an owner held elsewhere, shared through an alias",
         [](std::shared_ptr<void>& other) {
             auto holder = std::make_shared<Holder>();
             auto message = std::make_shared<zel::Buffer>();
             // The aliasing constructor points at the member while sharing the holder's count. The
             // memory has no count of its own, but the message's pointer reports 2 while other is
             // alive.
             message->data = std::shared_ptr<zel::Memory>(holder, &holder->memory);
             other = holder;
             return message;
         },
         [&](const std::shared_ptr<void>& other) { return memoryBytes(std::static_pointer_cast<Holder>(other)->memory); },
         {}},
        {"an empty vector memory nobody counts (its share has no owner)",
         [](std::shared_ptr<void>& other) {
             auto message = std::make_shared<zel::Buffer>();
             // An alias of an empty owner: the pointer is not null, yet its use count is 0. A test
             // for "more than one holder" would take it for unshared; just a count of exactly 1
             // shows that the message holds it alone.
             message->data = std::shared_ptr<zel::Memory>(std::shared_ptr<zel::Memory>(), &uncounted);
             other.reset();
             return message;
         },
         [&](const std::shared_ptr<void>&) { return memoryBytes(uncounted); },
         {}},
        {"no memory at all",
         [](std::shared_ptr<void>& other) {
             auto message = std::make_shared<zel::Buffer>();
             // The decoder may hand out a message without memory, so the parser has to provide it
             // and must not write through the null pointer.
             message->data.reset();
             other.reset();
             return message;
         },
         [](const std::shared_ptr<void>&) { return Bytes{}; },
         {}},
        {"the decoder's own fresh message",
         [](std::shared_ptr<void>& other) {
             other.reset();
             // The ordinary case: the message came with memory that nobody else holds.
             return std::make_shared<zel::Buffer>();
         },
         [](const std::shared_ptr<void>&) { return Bytes{}; },
         {}},
    };

    // Created before the replacement is registered, so that a failed ASSERT further down still
    // leaves with the built-in decoder in place.
    MetadataDecoderGuard restore(zel::DatatypeEnum::Buffer);
    StreamMessageParser::registerDecoder(zel::DatatypeEnum::Buffer, &decodeCurrentCase);
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // One packet serves all the cases: its metadata is valid for a Buffer but goes unread, and its
    // 9 payload bytes are what each message has to end up with.
    const Bytes packet = packetOf(zel::Buffer(), payload);
    for(const auto& c : cases) {
        std::shared_ptr<void> other;
        // Refers to this pass's case and holder, so it may be called just within the pass; the
        // next one assigns it anew.
        decodedMessage = [&] { return c.make(other); };
        auto parsed = StreamMessageParser::parseMessage(packet.data(), packet.size());
        ASSERT_TRUE(parsed->data) << c.reason;
        EXPECT_EQ(memoryBytes(*parsed->data), payload) << c.reason;
        // Room for exactly 9 bytes: the payload's memory has no spare capacity, whichever memory
        // the decoder's message came with.
        EXPECT_EQ(parsed->data->getMaxSize(), payload.size()) << c.reason << ": the payload's memory is sized to it, as a new vector is";
        EXPECT_EQ(c.otherBytes(other), c.otherBefore) << c.reason << ": the other holder's bytes changed";
        // The second look comes after the release, since memory wrongly taken over from the holder
        // could also be harmed when the message is freed.
        parsed.reset();
        EXPECT_EQ(c.otherBytes(other), c.otherBefore) << c.reason << ": freeing the message changed the other holder's bytes";
    }
}

// An image frame's decoder reads its matrices at once when they have the form libnop writes and
// field by field otherwise. Oracle: libnop's own decoding of the same metadata, which must give the
// same frame or the same error for every form a sender may use.
TEST(StreamMessageParser, ImgFrameDecodeAgreesWithLibnopOnEveryMatrixForm) {
    zel::ImgFrame frame;
    frame.fb.width = 4;
    frame.fb.height = 2;
    frame.sequenceNum = 5;
    // Grows by 1.25 with each cell, from 2.75 in the first to 46.5 in the 36th. No two cells are
    // equal, so a row or matrix read from the wrong place shows, and each value is exact as a
    // float.
    float value = 1.5f;
    for(auto* matrix : {&frame.transformation.transformationMatrix, &frame.transformation.transformationMatrixInv,
                        &frame.transformation.sourceIntrinsicMatrix, &frame.transformation.sourceIntrinsicMatrixInv}) {
        for(auto& row : *matrix) {
            for(auto& cell : row) cell = (value += 1.25f);
        }
    }
    frame.transformation.distortionCoefficients = {0.5f, -0.25f};
    Bytes metadata;
    zel::DatatypeEnum tag{};
    frame.serialize(metadata, tag);

    // Where the matrices begin: the extrinsics before them carry no rotation, so the first array of
    // arrays is the first matrix; the four follow one another, 53 bytes each.
    const Bytes start = {0xBA, 0x03, 0xBA, 0x03, 0x88};
    const auto found = std::search(metadata.begin(), metadata.end(), start.begin(), start.end());
    ASSERT_NE(found, metadata.end());
    const auto first = static_cast<std::size_t>(found - metadata.begin());
    // A float takes 5 bytes, its code and 4 of value. A row is 2 bytes of head and 3 floats, 17
    // together, and a matrix is 2 + 3 * 17 = 53.
    constexpr std::size_t Matrix = 53;
    // Returns a copy of the good metadata with count bytes at the given offset exchanged for
    // others. The replacement may be longer or shorter, in which case what follows moves along, so
    // the offsets always refer to the unaltered metadata.
    const auto replaced = [&](std::size_t at, std::size_t count, const Bytes& with) {
        Bytes m = metadata;
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(at + count));
        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
        return m;
    };
    // The second matrix's first float as a double: libnop refuses a double where a float is.
    Bytes asDouble = {0x89};
    {
        float f = 0;
        // The value lies 5 bytes into the second matrix, behind the matrix head, the row head and
        // the float's code. memcpy is used because the offset need not be aligned for a float.
        std::memcpy(&f, metadata.data() + first + Matrix + 5, sizeof(f));
        const double d = f;
        // One byte for the code and 8 for the double, so this form becomes 4 bytes longer than the
        // float it replaces.
        asDouble.resize(9);
        std::memcpy(asDouble.data() + 1, &d, sizeof(d));
    }
    struct Form {
        const char* reason;
        Bytes metadata;
    };
    // The offsets follow from the sizes above. The last row of the last matrix begins at 3 * 53 +
    // 2 + 2 * 17 = 195, and the last float of the first matrix begins 5 bytes before its end, at
    // 48. Where a count is lowered to two the values stay in place, so the decoder meets a
    // leftover float or row where the next item should begin. The wider counts still say three and
    // just take one byte more.
    const std::vector<Form> forms = {
        {"as libnop writes it", metadata},
        {"the first matrix's count in a wider integer form", replaced(first, 2, {0xBA, 0x80, 0x03})},
        {"a row's count in a wider integer form", replaced(first + 2, 2, {0xBA, 0x80, 0x03})},
        {"the last matrix's last row of two values", replaced(first + 3 * Matrix + 2 + 2 * 17, 2, {0xBA, 0x02})},
        {"the first matrix of two rows", replaced(first, 2, {0xBA, 0x02})},
        {"a double where the second matrix's first float is", replaced(first + Matrix + 4, 5, asDouble)},
        {"a 32-bit integer of the same length where the first matrix's last float is", replaced(first + Matrix - 5, 1, {0x86})},
        {"a binary block where the third matrix is", replaced(first + 2 * Matrix, 1, {0xBC})},
        {"cut inside the first matrix", Bytes(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(first + 30))},
        {"cut one byte short of the last matrix's end", Bytes(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(first + 4 * Matrix - 1))},
    };
    // Brings a decoded frame and a refusal into the same form, so that one comparison serves for
    // both. The words in front keep a frame from comparing equal to an error.
    const auto outcome = [](const std::function<std::shared_ptr<zel::ADatatype>()>& decode) {
        try {
            const auto message = decode();
            return "frame " + ::testing::PrintToString(StreamMessageParser::serializeMetadata(*message));
        } catch(const std::runtime_error& e) {
            return std::string("error ") + e.what();
        }
    };
    for(const auto& form : forms) {
        // A packet without payload whose trailer announces the length of the altered form. The cut
        // forms therefore pass the size checks and run out of bytes inside a matrix, where the two
        // decoders are to be compared.
        Bytes packet = form.metadata;
        const auto size = static_cast<std::int32_t>(form.metadata.size());
        const auto type = static_cast<std::int32_t>(zel::DatatypeEnum::ImgFrame);
        packet.resize(packet.size() + 24);
        std::memcpy(packet.data() + form.metadata.size(), &type, 4);
        std::memcpy(packet.data() + form.metadata.size() + 4, &size, 4);
        std::memcpy(packet.data() + form.metadata.size() + 8, StreamMessageParser::marker, 16);
        const auto ours = outcome([&] { return StreamMessageParser::parseMessage(packet.data(), packet.size()); });
        // The oracle gets the metadata alone, since libnop's decoding knows nothing of the
        // trailer.
        const auto libnop = outcome([&] { return zel::decodeNopMetadata<zel::ImgFrame>(form.metadata.data(), form.metadata.size()); });
        EXPECT_EQ(ours, libnop) << form.reason;
        // Agreement alone would also hold if both sides returned the same wrong numbers, so for
        // the unaltered form the matrices are compared with those put in.
        if(std::string(form.reason) == "as libnop writes it") {
            auto parsed = std::dynamic_pointer_cast<zel::ImgFrame>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->transformation.transformationMatrix, frame.transformation.transformationMatrix);
            EXPECT_EQ(parsed->transformation.sourceIntrinsicMatrixInv, frame.transformation.sourceIntrinsicMatrixInv);
        }
    }
}
