// Settings of the feature tracker, edge detector and AprilTag nodes, each with a whole configuration
// message inside: which of them carry the message header, kernels, timestamps and the member that
// never travels.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/properties/AprilTagProperties.hpp"
#include "zelvio/properties/EdgeDetectorProperties.hpp"
#include "zelvio/properties/FeatureTrackerProperties.hpp"

using zel::SerializationType;
using zel::test::encode;
using zel::test::jsonText;
using zel::test::propertiesCase;
using zel::test::toHex;

namespace {
// Fills every header field with a different number, so that a swapped timestamp or a lost field
// would show up in the expected text and bytes. The kernels contain negative values to exercise
// the sign of their elements.
zel::EdgeDetectorProperties sobelEdges() {
    zel::EdgeDetectorProperties p;
    p.initialConfig.setSobelFilterKernels({{1, 0, -1}, {2, 0, -2}, {1, 0, -1}}, {{1, 2, 1}, {0, 0, 0}, {-1, -2, -1}});
    p.initialConfig.sequenceNum = 7;
    p.initialConfig.ts = {1, 500};
    p.initialConfig.tsDevice = {2, 600};
    p.initialConfig.tsSystem = zel::Timestamp{3, 700};
    p.outputFrameSize = 1000000;
    p.numFramesPool = 3;
    return p;
}

zel::AprilTagProperties tagProperties() {
    zel::AprilTagProperties p;
    p.initialConfig.setFamily(zel::AprilTagConfig::Family::TAG_16H5);
    // 0.1 has no exact float form, which makes this member a probe for how floats are printed in
    // JSON.
    p.initialConfig.quadSigma = 0.1f;
    p.initialConfig.quadThresholds.deglitch = true;
    p.inputConfigSync = true;
    return p;
}

// Searches all levels of a JSON value for a key that starts with "Buffer::", the prefix of the
// message header fields. The rfind call with position 0 can match only at the start of a key.
// Scalars and null hold no keys and give false.
bool containsBufferKey(const nlohmann::json& value) {
    if(value.is_object()) {
        for(const auto& [key, item] : value.items()) {
            if(key.rfind("Buffer::", 0) == 0 || containsBufferKey(item)) return true;
        }
    }
    if(value.is_array()) {
        for(const auto& item : value) {
            if(containsBufferKey(item)) return true;
        }
    }
    return false;
}
}  // namespace

// These rows give neither bytes nor text, so they rely on the MessagePack comparison, the libnop
// round trip and the clone. The exact forms are pinned by the tests that follow.
TEST(VisionProperties, RoundTripsAndOracle) {
    zel::FeatureTrackerProperties hardwareMotion;
    hardwareMotion.initialConfig.setHwMotionEstimation();
    hardwareMotion.numShaves = 2;
    hardwareMotion.numMemorySlices = 2;

    zel::test::checkPropertiesTable({
        propertiesCase("FeatureTracker defaults", zel::FeatureTrackerProperties{}),
        propertiesCase("FeatureTracker hardware motion", hardwareMotion),
        propertiesCase("EdgeDetector defaults", zel::EdgeDetectorProperties{}),
        propertiesCase("EdgeDetector Sobel kernels with all timestamps", sobelEdges()),
        propertiesCase("AprilTag defaults", zel::AprilTagProperties{}),
        propertiesCase("AprilTag 16h5", tagProperties()),
    });
}

TEST(VisionProperties, FeatureTrackerConfigCarriesNoHeader) {
    const zel::FeatureTrackerProperties properties;
    const auto bytes = encode(properties, SerializationType::LIBNOP);
    EXPECT_EQ(toHex({bytes.begin(), bytes.begin() + 4}), "B9 03 B9 03") << "three members, the first the three-member configuration";
    const auto json = nlohmann::json::parse(jsonText(properties));
    EXPECT_FALSE(containsBufferKey(json)) << json.dump();
    // A size of three together with the three names found below means that the configuration has
    // exactly these keys.
    EXPECT_EQ(json["initialConfig"].size(), 3u);
    for(const char* key : {"cornerDetector", "motionEstimator", "featureMaintainer"}) EXPECT_TRUE(json["initialConfig"].contains(key)) << key;
    EXPECT_EQ(json["numShaves"], properties.numShaves);
}

// Checks the same struct at both ends: first with everything zero or empty, where the full byte
// string is short enough to spell out, then with every header field and both kernels filled.
TEST(VisionProperties, EdgeDetectorKernelsAndHeader) {
    zel::EdgeDetectorProperties empty;
    empty.initialConfig.setSobelFilterKernels({}, {});
    empty.outputFrameSize = 0;
    empty.numFramesPool = 4;
    // After the outer head B9 03 comes the configuration with five members: sequence number 00,
    // two zero timestamps as B9 02 00 00, BE for the missing system time, and a two-member
    // structure with two empty lists, BA 00 each. The frame size 00 and the pool 04 close the
    // string.
    EXPECT_EQ(toHex(encode(empty, SerializationType::LIBNOP)), "B9 03 B9 05 00 B9 02 00 00 B9 02 00 00 BE B9 02 BA 00 BA 00 00 04");
    EXPECT_EQ(jsonText(empty),
              R"({"initialConfig":{"Buffer::sequenceNum":0,"Buffer::ts":{"nsec":0,"sec":0},"Buffer::tsDevice":{"nsec":0,"sec":0},"Buffer::tsSystem":null,)"
              R"("config":{"sobelFilterHorizontalKernel":[],"sobelFilterVerticalKernel":[]}},"numFramesPool":4,"outputFrameSize":0})");

    const auto full = sobelEdges();
    EXPECT_EQ(jsonText(full),
              R"({"initialConfig":{"Buffer::sequenceNum":7,"Buffer::ts":{"nsec":500,"sec":1},"Buffer::tsDevice":{"nsec":600,"sec":2},"Buffer::tsSystem":{"nsec":700,"sec":3},)"
              R"("config":{"sobelFilterHorizontalKernel":[[1,0,-1],[2,0,-2],[1,0,-1]],"sobelFilterVerticalKernel":[[1,2,1],[0,0,0],[-1,-2,-1]]}},)"
              R"("numFramesPool":3,"outputFrameSize":1000000})");
    const auto bytes = encode(full, SerializationType::LIBNOP);
    // Twenty bytes reach just into the system timestamp: four for the two heads, one for the
    // sequence number, six for each of the first two timestamps and three for the start of the
    // third. 500 is 0x1F4 and therefore appears as 85 F4 01.
    EXPECT_EQ(toHex({bytes.begin(), bytes.begin() + 20}), "B9 03 B9 05 07 B9 02 01 85 F4 01 B9 02 02 85 58 02 B9 02 03") << "a present system timestamp has no marker";
    // Each kernel is a list of rows, each row an int32 list in libnop's binary form.
    const auto rows = zel::test::hexBytes("BA 03 BC 0C 01 00 00 00 00 00 00 00 FF FF FF FF");
    // BC 0C announces 12 raw bytes, three int32 values of fixed width, so 1, 0, -1 is not
    // shortened as single integers are. The vertical kernel starts with 1, 2, 1, so this pattern
    // can match only the horizontal one.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), rows.begin(), rows.end()), bytes.end()) << toHex(bytes);
}

TEST(VisionProperties, AprilTagThreadsNeverTravel) {
    // Both objects come from the same helper and differ only in numThreads, so equal encodings in
    // all three formats prove that the member is left out.
    auto one = tagProperties();
    auto many = tagProperties();
    one.numThreads = 1;
    many.numThreads = 8;
    for(const auto type : {SerializationType::LIBNOP, SerializationType::JSON, SerializationType::JSON_MSGPACK}) {
        EXPECT_EQ(encode(one, type), encode(many, type)) << static_cast<int>(type);
    }
    // A clone has to keep the thread count even though no encoding carries it. The clone check in
    // checkPropertiesCase compares encodings and could not notice its loss.
    const auto copy = many.clone();
    EXPECT_EQ(dynamic_cast<const zel::AprilTagProperties&>(*copy).numThreads, 8);

    const auto bytes = encode(one, SerializationType::LIBNOP);
    EXPECT_EQ(toHex({bytes.begin(), bytes.begin() + 4}), "B9 02 B9 0B") << "two members; the configuration has eleven";
    EXPECT_EQ(bytes.back(), 0x01) << "inputConfigSync";
    const auto json = nlohmann::json::parse(jsonText(one));
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json["initialConfig"]["family"], 3);
    EXPECT_EQ(json["initialConfig"]["Buffer::tsSystem"], nullptr);
    EXPECT_EQ(json["initialConfig"]["quadThresholds"]["deglitch"], true);
    // The raw text is searched because parsing would hide how the number was written. The float
    // 0.1f widened to double prints as 0.10000000149011612, while 0.25 is exact and stays short.
    EXPECT_NE(jsonText(one).find(R"("quadSigma":0.10000000149011612)"), std::string::npos);
    EXPECT_NE(jsonText(one).find(R"("decodeSharpening":0.25)"), std::string::npos);

    // Values the detector does not know are still encoded as they stand.
    auto unknownFamily = tagProperties();
    // The enum has to pass through as a plain number, so the value 6 must appear unchanged in both
    // the JSON text and the bytes.
    unknownFamily.initialConfig.family = static_cast<zel::AprilTagConfig::Family>(6);
    EXPECT_EQ(nlohmann::json::parse(jsonText(unknownFamily))["initialConfig"]["family"], 6);
    const auto unknownBytes = encode(unknownFamily, SerializationType::LIBNOP);
    // Header: sequence number 00, two timestamps B9 02 00 00, no system time BE; then the family.
    EXPECT_EQ(unknownBytes[4 + 1 + 4 + 4 + 1], 0x06);
}
