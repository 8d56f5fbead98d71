// Every tensor, detection, mask and data message through the stream message parser: the packet
// built from a message parses back into the same kind with the same metadata bytes and payload.
#include <gtest/gtest.h>

#include <functional>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/IMUData.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {
namespace {

// Gives every header field its own value, so that a dropped or swapped field changes the
// serialized bytes. T needs sequenceNum and the three timestamps.
template <typename T>
std::shared_ptr<T> stamped() {
    auto message = std::make_shared<T>();
    message->sequenceNum = 17;
    message->ts = {1, 2};
    message->tsDevice = {3, 4};
    message->tsSystem = Timestamp{5, 6};
    return message;
}

// Pairs a label for failure output with a factory. Each call to make builds a new message, and the
// pointer to the concrete type converts to the Buffer pointer the test works with.
struct Kind {
    const char* name;
    std::function<std::shared_ptr<Buffer>()> make;
};

// One row for each message kind, filled with values that differ from the defaults where the kind
// has something to show. A second point cloud row covers the absent transformation.
const Kind kKinds[] = {
    {"NNData",
     [] {
         auto m = stamped<NNData>();
         TensorInfo t;
         t.name = "out";
         t.dataType = TensorInfo::DataType::FP32;
         t.dims = {1, 2};
         // Strides are in bytes: an FP32 value takes 4, and a row of two takes 8.
         t.strides = {8, 4};
         // A nonzero first byte makes the payload differ from a zero-filled one.
         m->emplaceTensor(t)[0] = 0x3F;
         m->batchSize = 2;
         m->transformation = ImgTransformation();
         return m;
     }},
    {"ImgDetections",
     [] {
         auto m = stamped<ImgDetections>();
         ImgDetection d(RotatedRect(Point2f(0.5f, 0.5f), Size2f(0.2f, 0.1f), 30), "person", 0.9f, 1);
         // The edge {0, 1} refers to the keypoints by index, so both must exist.
         d.setKeypoints(std::vector<Keypoint>(2), {{0, 1}});
         // A filled detection sits next to a default one, so optional parts are sent both present
         // and absent in one list.
         m->detections = {d, ImgDetection()};
         // The four mask values match the 2 x 2 size given with them.
         m->setSegmentationMask({0, 1, 255, 0}, 2, 2);
         m->setTransformation(ImgTransformation());
         return m;
     }},
    {"SegmentationMask",
     [] {
         auto m = stamped<SegmentationMask>();
         m->setMask(std::vector<std::uint8_t>{1, 2, 3}, 3, 1);
         m->setLabels({"road", "car"});
         m->setTransformation(ImgTransformation());
         return m;
     }},
    {"PointCloudData",
     [] {
         auto m = stamped<PointCloudData>();
         m->setPointsRGB({{1, 2, 3, 4, 5, 6, 7}});
         // The size is given separately from the points and matches the single point set above.
         m->setSize(1, 1).setInstanceNum(2);
         // Setting points does not refresh the bounds, so they are computed here to send real
         // values instead of zeros.
         m->updateBoundingBox();
         return m;
     }},
    {"PointCloudData without transformation",
     [] {
         auto m = stamped<PointCloudData>();
         // The cloud is created with a transformation; removing it makes the parser handle a nil
         // in that place.
         m->transformation.reset();
         return m;
     }},
    {"AprilTags",
     [] {
         auto m = stamped<AprilTags>();
         AprilTag tag;
         tag.id = 5;
         tag.topLeft = Point2f(1, 2, false);
         m->aprilTags = {tag};
         return m;
     }},
    {"IMUData",
     [] {
         auto m = stamped<IMUData>();
         m->packets.resize(2);
         // Only the second packet is changed, so a swap of the two would show in the bytes.
         m->packets[1].rotationVector.real = 1.0f;
         return m;
     }},
    {"TrackedFeatures",
     [] {
         auto m = stamped<TrackedFeatures>();
         m->trackedFeatures.resize(3);
         return m;
     }},
    {"BenchmarkReport",
     [] {
         auto m = stamped<BenchmarkReport>();
         m->latencies = {0.25f};
         return m;
     }},
    {"MessageGroup",
     [] {
         auto m = stamped<MessageGroup>();
         // Two names are enough here, since members travel as nil whatever they hold.
         m->add("left", nullptr);
         m->add("right", nullptr);
         return m;
     }},
    {"TransformData", [] { return std::make_shared<TransformData>(1, 2, 3, 0.1, 0.2, 0.3); }},
    {"Odometry", [] { return std::make_shared<Odometry>(Transform{}, Point3d(1, 2, 3)); }},
    {"PacketizedData",
     [] {
         auto m = std::make_shared<PacketizedData>();
         m->numPackets = 4;
         m->totalSize = 4096;
         return m;
     }},
    {"SystemInformation", [] { return std::make_shared<SystemInformation>(); }},
    {"SystemInformationQEL4",
     [] {
         auto m = std::make_shared<SystemInformationQEL4>();
         m->cpuUsages.resize(4);
         return m;
     }},
};

TEST(DataStreamRoundTrip, EveryKindParsesBackUnchanged) {
    for(const auto& kind : kKinds) {
        const auto message = kind.make();
        const auto payload = message->getData();
        // Rebuilds the layout the parser expects: payload bytes first, then the metadata trailer.
        // The parser gets only a pointer and a length, so it has to find the border between them
        // from the end of the packet.
        std::vector<std::uint8_t> packet(payload.begin(), payload.end());
        const auto trailer = StreamMessageParser::serializeMetadata(*message);
        packet.insert(packet.end(), trailer.begin(), trailer.end());

        const auto parsed = StreamMessageParser::parseMessage(packet.data(), packet.size());
        // This assertion stops the whole test, not just this row, because the lines below use the
        // pointer. The EXPECT checks let the remaining kinds run.
        ASSERT_NE(parsed, nullptr) << kind.name;
        EXPECT_EQ(parsed->getDatatype(), message->getDatatype()) << kind.name;
        std::vector<std::uint8_t> before, after;
        DatatypeEnum tagBefore{}, tagAfter{};
        // Serializing both messages again compares each field that travels without a comparison
        // written per kind. Fields outside the link form cannot be noticed this way, which is why
        // the next test looks at some of them by name.
        message->serialize(before, tagBefore);
        parsed->serialize(after, tagAfter);
        EXPECT_EQ(test::hex(after), test::hex(before)) << kind.name;
        EXPECT_EQ(tagAfter, tagBefore) << kind.name;
        // The payload is reached through Buffer, so the parsed message must be one as well as
        // carry the right datatype.
        const auto parsedBuffer = std::dynamic_pointer_cast<Buffer>(parsed);
        ASSERT_NE(parsedBuffer, nullptr) << kind.name;
        const auto parsedPayload = parsedBuffer->getData();
        // Copies both payloads into vectors to compare their bytes rather than where they are
        // stored. Kinds without a payload must come back empty.
        EXPECT_EQ(std::vector<std::uint8_t>(parsedPayload.begin(), parsedPayload.end()), std::vector<std::uint8_t>(payload.begin(), payload.end()))
            << kind.name;
    }
}

TEST(DataStreamRoundTrip, GroupMembersComeBackEmptyAndSystemReportsLoseTheirHeader) {
    auto group = stamped<MessageGroup>();
    group->add("a", std::make_shared<Buffer>());
    group->timestampSource = SyncProperties::TimestampSource::SYSTEM;
    // The group has no payload of its own, so the trailer alone is a complete packet.
    auto packet = StreamMessageParser::serializeMetadata(*group);
    const auto parsed = std::dynamic_pointer_cast<MessageGroup>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_NE(parsed, nullptr);
    // The member was a real Buffer when sent, and only its name arrives.
    EXPECT_EQ((*parsed)["a"], nullptr);
    // SYSTEM was chosen above because it differs from the value a parsed group has, so a selector
    // that did travel would be seen.
    EXPECT_EQ(parsed->timestampSource, SyncProperties::TimestampSource::DEVICE);
    EXPECT_EQ(parsed->sequenceNum, 17);

    auto info = stamped<SystemInformation>();
    packet = StreamMessageParser::serializeMetadata(*info);
    const auto parsedInfo = std::dynamic_pointer_cast<SystemInformation>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_NE(parsedInfo, nullptr);
    // stamped() set 17 and a system time, yet the parsed report has neither. For this kind the
    // header is not part of the link form, so the byte comparison in the table test could not show
    // the loss.
    EXPECT_EQ(parsedInfo->sequenceNum, 0);
    EXPECT_FALSE(parsedInfo->tsSystem.has_value());
}

}  // namespace
}  // namespace zel
