// Metadata forms of the data messages: hand-encoded libnop bytes of the member lists, tags, and
// round trips through libnop's strict reader (which refuses any other member count).
#include <gtest/gtest.h>

#include <cmath>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/BenchmarkReport.hpp"
#include "zelvio/pipeline/datatype/Odometry.hpp"
#include "zelvio/pipeline/datatype/PacketizedData.hpp"
#include "zelvio/pipeline/datatype/SystemInformation.hpp"
#include "zelvio/pipeline/datatype/SystemInformationQEL4.hpp"
#include "zelvio/pipeline/datatype/TrackedFeatures.hpp"
#include "zelvio/pipeline/datatype/TransformData.hpp"

namespace zel {
namespace {

const std::string kHeader = "B9 02 00 00 B9 02 00 00 BE";  // ts, tsDevice, no tsSystem (all zero)
const std::string kF0 = "88 00 00 00 00";                    // float32 0
const std::string kD0 = "89 00 00 00 00 00 00 00 00";        // float64 0
const std::string kD1 = "89 00 00 00 00 00 00 F0 3F";        // float64 1

// Joins n copies with single spaces and none at either end, the spacing that the hex dump uses, so
// the pieces can be compared as plain strings.
std::string repeat(const std::string& item, int n) {
    std::string out;
    for(int i = 0; i < n; ++i) out += (i ? " " : "") + item;
    return out;
}

// Returns the dump together with the tag, and checks along the way that the tag written by
// serialize() agrees with getDatatype().
template <typename T>
std::pair<std::string, DatatypeEnum> encode(const T& message) {
    std::vector<std::uint8_t> metadata{1, 2, 3};  // serialize replaces, never appends
    DatatypeEnum datatype{};
    message.serialize(metadata, datatype);
    EXPECT_EQ(datatype, message.getDatatype());
    return {test::hex(metadata), datatype};
}

TEST(DataLinkForms, DefaultMessagesEncodeTheirMemberLists) {
    struct Case {
        const char* kind;
        std::pair<std::string, DatatypeEnum> actual;
        std::string bytes;
        DatatypeEnum tag;
    };
    // The byte after the first B9 is the member count, which can be checked against the list.
    // BenchmarkReport has 9: the sequence number, three timestamps, four floats and the latency
    // array. TransformData has 5: the same four header members and the matrix. The two system
    // reports carry no header, so their 7 and 6 count report members alone.
    const Case cases[] = {
        {"BenchmarkReport: header first, 4 floats, empty latency array", encode(BenchmarkReport{}),
         "B9 09 00 " + kHeader + " " + repeat(kF0, 4) + " BA 00", DatatypeEnum::BenchmarkReport},
        {"PacketizedData: only its two counts", encode(PacketizedData{}), "B9 02 00 00", DatatypeEnum::PacketizedData},
        {"TransformData: header first, identity matrix as 4 arrays of 4 doubles", encode(TransformData{}),
         "B9 05 00 " + kHeader + " B9 01 BA 04 BA 04 " + kD1 + " " + kD0 + " " + kD0 + " " + kD0 + " BA 04 " + kD0 + " " + kD1 + " " + kD0 + " "
             + kD0 + " BA 04 " + kD0 + " " + kD0 + " " + kD1 + " " + kD0 + " BA 04 " + kD0 + " " + kD0 + " " + kD0 + " " + kD1,
         DatatypeEnum::TransformData},
        {"TrackedFeatures: list first, header after", encode(TrackedFeatures{}), "B9 05 BA 00 00 " + kHeader, DatatypeEnum::TrackedFeatures},
        {"SystemInformation: report only", encode(SystemInformation{}),
         "B9 07 " + repeat("B9 03 00 00 00", 4) + " " + repeat("B9 02 " + kF0 + " 00", 2) + " B9 05 " + repeat(kF0, 5),
         DatatypeEnum::SystemInformation},
        {"SystemInformationQEL4: report only", encode(SystemInformationQEL4{}),
         "B9 06 B9 03 00 00 00 00 " + repeat("B9 02 " + kF0 + " 00", 2) + " BA 00 B9 07 " + repeat(kF0, 7), DatatypeEnum::SystemInformationQEL4},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(c.actual.first, c.bytes) << c.kind;
        EXPECT_EQ(c.actual.second, c.tag) << c.kind;
    }
}

TEST(DataLinkForms, OdometryAppendsItsVelocity) {
    Odometry odometry;
    const auto [bytes, tag] = encode(odometry);
    EXPECT_EQ(tag, DatatypeEnum::Odometry);
    // The numeric value is pinned too, since comparing enumerators alone would not notice a
    // renumbering.
    EXPECT_EQ(static_cast<int>(tag), 75);
    // Six members are the five that TransformData has plus the velocity.
    EXPECT_EQ(bytes.substr(0, 5), "B9 06");
    // The leading space makes the match start at a byte boundary.
    const std::string velocity = " B9 03 " + repeat(kD0, 3);
    // Stops the test if the dump is too short, as the unsigned subtraction below would wrap
    // around.
    ASSERT_GT(bytes.size(), velocity.size());
    EXPECT_EQ(bytes.substr(bytes.size() - velocity.size()), velocity);
}

TEST(DataLinkForms, ValuesTravelAsTheirOwnTypes) {
    PacketizedData packetized;
    packetized.numPackets = 3;
    packetized.totalSize = 1000;
    // Small counts take a single byte, so 3 is just 03. The value 1000 is 0x03E8 and needs the
    // prefix 81 followed by its two bytes, low byte first.
    EXPECT_EQ(encode(packetized).first, "B9 02 03 81 E8 03");

    BenchmarkReport report;
    report.numMessagesReceived = 3.0f;  // a float on the link, not an integer
    report.latencies = {0.5f};
    // The third float is the message count: 3.0f is 0x40400000, low byte first 00 00 40 40. The
    // single latency 0.5f is 0x3F000000.
    EXPECT_EQ(encode(report).first, "B9 09 00 " + kHeader + " " + kF0 + " " + kF0 + " 88 00 00 40 40 " + kF0 + " BA 01 88 00 00 00 3F");

    // The resource reports leave the header out: a stamped message encodes like a fresh one.
    SystemInformationQEL4 stamped;
    stamped.sequenceNum = 42;
    stamped.tsSystem = Timestamp{1, 2};
    stamped.processMemoryUsage = -5;
    SystemInformationQEL4 fresh;
    fresh.processMemoryUsage = -5;
    // Only the header fields differ between the two messages, so equal bytes prove that none of
    // them is written.
    EXPECT_EQ(encode(stamped).first, encode(fresh).first);
    // The 26 characters are nine bytes: the outer count, the memory record with three zeros, FB
    // for -5, and the B9 that opens the next record. A wrapped value would show a B9 before FB.
    EXPECT_EQ(encode(fresh).first.substr(0, 26), "B9 06 B9 03 00 00 00 FB B9");  // plain int64 -5, no record

    TrackedFeatures features;
    features.trackedFeatures.resize(1);
    const auto featureBytes = encode(features).first;
    // One feature of 6 members whose descriptor is a 32-byte binary block, zeros included.
    EXPECT_NE(featureBytes.find("BA 01 B9 06 B9 04 " + kF0 + " " + kF0 + " 00 00 00 00 " + kF0 + " " + kF0 + " BC 20 " + repeat("00", 32)),
              std::string::npos);
}

TEST(DataLinkForms, RoundTripsKeepEveryField) {
    TransformData pose(0.1, 0.2, 0.3, 0.3, -0.2, 0.5, 0.8);
    pose.sequenceNum = 5;
    // Exact comparison is right here, because the doubles are copied as bits and never recomputed.
    EXPECT_EQ(test::relink(pose).transform.matrix, pose.transform.matrix);  // bit for bit

    SystemInformation info;
    // The sequence number is set only to show that it is lost: the report's form has no header, so
    // the decoded message keeps the default 0.
    info.sequenceNum = 8;
    info.cmxMemoryUsage = {-1, 2, 3};
    info.chipTemperature.average = 41.5f;
    const auto infoBack = test::relink(info);
    EXPECT_EQ(infoBack.sequenceNum, 0);
    EXPECT_EQ(infoBack.cmxMemoryUsage.remaining, -1);
    EXPECT_EQ(infoBack.chipTemperature.average, 41.5f);

    SystemInformationQEL4 qel4;
    // The negative time checks that the field travels as a signed number.
    qel4.cpuUsages = {{0.5f, 100}, {0.25f, -3}, {1.0f, 7}};
    const auto qel4Back = test::relink(qel4);
    ASSERT_EQ(qel4Back.cpuUsages.size(), 3U);
    EXPECT_EQ(qel4Back.cpuUsages[1].msTime, -3);

    TrackedFeatures features;
    TrackedFeature feature;
    // The point is flagged as normalized, and that flag must travel with the coordinates, or the
    // receiver would read 0.5 as a pixel.
    feature.position = Point2f(0.5f, 0.25f, true);
    feature.id = 4;
    feature.age = 2;
    // Setting the last of the 32 bytes reveals a descriptor that is cut short or shifted.
    feature.descriptor[31] = 0xAB;
    features.trackedFeatures = {feature, feature};  // duplicates by id both travel
    const auto featuresBack = test::relink(features);
    ASSERT_EQ(featuresBack.trackedFeatures.size(), 2U);
    EXPECT_TRUE(featuresBack.trackedFeatures[1].position.hasNormalized);
    EXPECT_EQ(featuresBack.trackedFeatures[1].descriptor[31], 0xAB);

    BenchmarkReport report;
    report.latencies = {0.1f, 0.2f, 0.3f};
    report.fps = 30.0f;
    const auto reportBack = test::relink(report);
    EXPECT_EQ(reportBack.latencies, report.latencies);
    EXPECT_EQ(reportBack.fps, 30.0f);
}

TEST(DataLinkForms, StrictReaderRefusesAnotherMemberCount) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    // The bytes announce five members while Odometry expects six. The reader refuses them outright
    // instead of filling the shared members and leaving the velocity at its default.
    TransformData{}.serialize(metadata, datatype);
    Odometry odometry;
    EXPECT_THROW(utility::deserializeNop(metadata, odometry), utility::NopDecodeError);
}

}  // namespace
}  // namespace zel
