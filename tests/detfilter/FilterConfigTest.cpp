// The detections filter configuration and properties: libnop bytes stated by hand from libnop's
// encoding, JSON text, MessagePack read by python3-msgpack, validation and geometry-filter tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "properties/PropertiesTestSupport.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/properties/ImgDetectionsFilterProperties.hpp"

namespace zel {
namespace {

using test::Bytes;
using test::hexBytes;
using test::toHex;

// The default upper bound of area, width and height; a bound with this value counts as not set.
constexpr float Largest = std::numeric_limits<float>::max();
// Every ordered comparison with NaN is false and it is unequal even to itself, which is why the
// tables below give it cases of its own.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Members 1-20 of a default configuration: B9 14 opens a structure of 20; BE marks each of the six
// absent optionals (system timestamp, both label lists, region, maximum count, reference); 88 is a
// 32-bit float, 7F7FFFFF the largest finite one and 3ECCCCCD 0.4.
const std::string DefaultConfigHex =
    "B9 14 00 B9 02 00 00 B9 02 00 00 BE BE BE "
    "88 00 00 00 00 88 00 00 80 3F 88 00 00 00 00 88 FF FF 7F 7F "
    "88 00 00 00 00 88 FF FF 7F 7F 88 00 00 00 00 88 FF FF 7F 7F "
    "BE BE 00 01 88 CD CC CC 3E BE";

// Returns the serialized bytes and, when the caller passes a pointer, the datatype reported
// alongside them. The type starts as ADatatype, so a serialize() that failed to set it would be
// noticed by the comparison with 54.
Bytes metadataOf(const ImgDetectionsFilterConfig& config, DatatypeEnum* datatype = nullptr) {
    Bytes bytes;
    DatatypeEnum type = DatatypeEnum::ADatatype;
    config.serialize(bytes, type);
    if(datatype) *datatype = type;
    return bytes;
}

// Floats are stored low byte first, so 00 00 80 3F is 1.0, the default maximum confidence. The
// eight floats in a row are the lower and upper bounds of confidence, area, width and height;
// after the absent region and count come sorting off (00), overlap mode 1 and the IoU threshold.
// Reordering members changes these bytes even when no value changes.
TEST(ImgDetectionsFilterConfig, DefaultEncodingHoldsTwentyMembersWithSixAbsentOptionals) {
    const ImgDetectionsFilterConfig config;
    EXPECT_TRUE(config.validate());
    EXPECT_FALSE(config.hasGeometryFilters());
    DatatypeEnum type = DatatypeEnum::ADatatype;
    EXPECT_EQ(toHex(metadataOf(config, &type)), DefaultConfigHex);
    // The datatype is available from serialize() and from getDatatype(), and the two have to
    // agree.
    EXPECT_EQ(static_cast<int>(type), 54);
    EXPECT_EQ(static_cast<int>(config.getDatatype()), 54);

    // serialize replaces what the vector held.
    Bytes bytes{1, 2, 3};
    config.serialize(bytes, type);
    EXPECT_EQ(toHex(bytes), DefaultConfigHex);
}

TEST(ImgDetectionsFilterConfig, PresentOptionalsAreWrittenAsTheirValues) {
    ImgDetectionsFilterConfig config;
    config.labelsToKeep = std::vector<std::uint32_t>{};  // present but empty: a binary of 0 bytes, not absent
    config.labelsToReject = std::vector<std::uint32_t>{1, 70000};
    config.regionOfInterest = Rect(10, 20, 300, 200);
    // Too large for a single byte, so it is written as marker 81 followed by 2C 01, which is
    // 0x012C = 300 with the low byte first.
    config.maxDetections = 300;
    config.sortByConfidence = true;
    config.overlapMode = 2;
    const auto hex = toHex(metadataOf(config));
    // Each byte takes three characters, so 42 characters are the first 14 bytes. Comparing the
    // prefix fixes the position of the empty list, directly after the absent system timestamp, and
    // not just its presence.
    EXPECT_EQ(hex.substr(0, 42), "B9 14 00 B9 02 00 00 B9 02 00 00 BE BC 00 ") << "labelsToKeep";
    // BC marks a binary and 08 is its length in bytes, not in labels. 01 00 00 00 is 1, and 70 11
    // 01 00 is 0x00011170 = 70000.
    EXPECT_NE(hex.find("BC 08 01 00 00 00 70 11 01 00"), std::string::npos) << "labelsToReject as 8 raw bytes";
    // Region: a structure of 6 members (floats 10, 20, 300, 200, false, false), then 300 as U16, true, 2.
    EXPECT_NE(hex.find("B9 06 88 00 00 20 41 88 00 00 A0 41 88 00 00 96 43 88 00 00 48 43 00 00 81 2C 01 01 02"), std::string::npos) << hex;

    // JSON keeps the same distinction: an empty list is [], while an absent one is null.
    const nlohmann::json j = config;
    EXPECT_EQ(j["labelsToKeep"], nlohmann::json::array());
    EXPECT_EQ(j["labelsToReject"], nlohmann::json({1, 70000}));
    EXPECT_EQ(j["maxDetections"], 300);
    EXPECT_EQ(j["regionOfInterest"]["width"], 300.0);
}

// The setters accept whatever they are given, and validate() alone decides. Bounds must be
// strictly increasing, so equal ones are refused. A region without a flag is judged by its
// numbers: (0.1, 0.1, 0.5, 0.5) lies inside the unit square, counts as normalized and is refused,
// while (10, 10, 200, 100) counts as pixels and passes. An explicit flag overrides the numbers in
// both directions.
TEST(ImgDetectionsFilterConfig, ValidationTable) {
    struct Case {
        const char* why;
        std::function<void(ImgDetectionsFilterConfig&)> edit;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, true},
        {"equal confidence bounds", [](auto& c) { c.setConfidenceRange(0.5f, 0.5f); }, false},
        {"swapped confidence bounds are stored, then refused", [](auto& c) { c.setConfidenceRange(0.9f, 0.1f); }, false},
        {"NaN confidence bound", [](auto& c) { c.setConfidenceRange(NaN, 1.0f); }, false},
        {"equal area bounds", [](auto& c) { c.setSizeRange(10.0f, 10.0f); }, false},
        {"swapped width bounds", [](auto& c) { c.setWidthRange(20.0f, 10.0f); }, false},
        {"swapped height bounds", [](auto& c) { c.setHeightRange(20.0f, 10.0f); }, false},
        {"IoU threshold 0", [](auto& c) { c.overlapIouThreshold = 0.0f; }, true},
        {"IoU threshold -0.1", [](auto& c) { c.overlapIouThreshold = -0.1f; }, false},
        {"IoU threshold NaN", [](auto& c) { c.overlapIouThreshold = NaN; }, false},
        {"IoU threshold infinite", [](auto& c) { c.overlapIouThreshold = Inf; }, false},
        {"pixel region without flag", [](auto& c) { c.regionOfInterest = Rect(10, 10, 200, 100); }, true},
        {"region inside the unit square reads as normalized", [](auto& c) { c.regionOfInterest = Rect(0.1f, 0.1f, 0.5f, 0.5f); }, false},
        {"region of exactly the unit square", [](auto& c) { c.regionOfInterest = Rect(0, 0, 1, 1); }, false},
        {"explicit pixel region, whatever its numbers", [](auto& c) { c.regionOfInterest = Rect(0.1f, 0.1f, 0.5f, 0.5f, false); }, true},
        {"explicit normalized region", [](auto& c) { c.regionOfInterest = Rect(10, 10, 200, 100, true); }, false},
    };
    for(const auto& c : cases) {
        // Every case edits a new default configuration, which is valid by itself, so the single
        // edit decides the result.
        ImgDetectionsFilterConfig config;
        c.edit(config);
        EXPECT_EQ(config.validate(), c.valid) << c.why;
    }
    // A false from validate() would not tell whether the setter had stored, swapped or ignored the
    // values, so the fields are read back directly.
    ImgDetectionsFilterConfig swapped;
    swapped.setConfidenceRange(0.9f, 0.1f);
    EXPECT_EQ(swapped.minConfidence, 0.9f);
    EXPECT_EQ(swapped.maxConfidence, 0.1f);
}

// The answer depends on values, not on whether a setter was called: setting the size range to 0
// and Largest again still gives false, while a minimum area of 100 gives true. NaN differs from
// every default and so counts as set. A region counts by being present.
TEST(ImgDetectionsFilterConfig, GeometryFiltersTable) {
    struct Case {
        const char* why;
        std::function<void(ImgDetectionsFilterConfig&)> edit;
        bool geometry;
    };
    const std::vector<Case> cases = {
        {"size range at its defaults", [](auto& c) { c.setSizeRange(0.0f, Largest); }, false},
        {"minimum area", [](auto& c) { c.setSizeRange(100.0f, Largest); }, true},
        {"maximum width", [](auto& c) { c.setWidthRange(0.0f, 50.0f); }, true},
        {"NaN height bound counts as set", [](auto& c) { c.setHeightRange(NaN, Largest); }, true},
        {"region alone", [](auto& c) { c.regionOfInterest = Rect(10, 10, 200, 100); }, true},
        {"confidence, labels, count, sort and overlap are no geometry",
         [](auto& c) {
             // All of these are set together, so the expected false fails if even one of them were
             // taken for a geometry filter.
             c.setConfidenceRange(0.3f, 0.6f);
             c.labelsToKeep = std::vector<std::uint32_t>{1};
             c.maxDetections = 2;
             c.sortByConfidence = true;
             c.overlapMode = 2;
         },
         false},
    };
    for(const auto& c : cases) {
        ImgDetectionsFilterConfig config;
        c.edit(config);
        EXPECT_EQ(config.hasGeometryFilters(), c.geometry) << c.why;
    }
}

TEST(ImgDetectionsFilterProperties, DefaultJsonAndLibnopForms) {
    const ImgDetectionsFilterProperties properties;
    // The long decimals are floats widened to double: 0.4f prints as 0.4000000059604645 and the
    // largest float as 3.4028234663852886e+38. nlohmann::json keeps object keys sorted, so the
    // text follows the alphabet and not the member order of the binary form.
    EXPECT_EQ(test::jsonText(properties),
              R"({"initialConfig":{"Buffer::sequenceNum":0,"Buffer::ts":{"nsec":0,"sec":0},"Buffer::tsDevice":{"nsec":0,"sec":0},"Buffer::tsSystem":null,)"
              R"("labelsToKeep":null,"labelsToReject":null,"maxArea":3.4028234663852886e+38,"maxConfidence":1.0,"maxDetections":null,)"
              R"("maxHeight":3.4028234663852886e+38,"maxWidth":3.4028234663852886e+38,"minArea":0.0,"minConfidence":0.0,"minHeight":0.0,"minWidth":0.0,)"
              R"("overlapIouThreshold":0.4000000059604645,"overlapMode":1,"reference":null,"regionOfInterest":null,"sortByConfidence":false}})");
    // A structure of one member whose member is the configuration's structure of 20.
    EXPECT_EQ(toHex(test::encode(properties, SerializationType::LIBNOP)), "B9 01 " + DefaultConfigHex);
    // libnop appends; the JSON forms replace.
    EXPECT_EQ(toHex(test::encode(properties, SerializationType::LIBNOP, Bytes{0xAA})), "AA B9 01 " + DefaultConfigHex);
    // Looking at the first byte is enough, because an appending encoder would have left 0xAA
    // there.
    EXPECT_EQ(test::encode(properties, SerializationType::JSON, Bytes{0xAA}).front(), '{');
    EXPECT_EQ(test::encode(properties, SerializationType::JSON_MSGPACK, Bytes{0xAA}).front(), 0x81) << "a map of one key";
    // The JSON forms replace the vector's contents, so the format has to be checked before
    // anything is cleared; the single byte 7 must survive the exception.
    Bytes untouched{7};
    EXPECT_THROW(properties.serialize(untouched, static_cast<SerializationType>(3)), std::invalid_argument);
    EXPECT_EQ(untouched, Bytes{7});
}

TEST(ImgDetectionsFilterProperties, FormsAgreeAndRoundTrip) {
    ImgDetectionsFilterProperties full;
    auto& c = full.initialConfig;
    c.setSequenceNum(12);
    c.labelsToKeep = std::vector<std::uint32_t>{3, 4};
    c.setConfidenceRange(0.25f, 0.75f).setWidthRange(2.0f, 500.0f);
    c.regionOfInterest = Rect(5, 6, 400, 300);
    c.maxDetections = 9;
    c.overlapMode = 2;
    ImgTransformation reference;
    // The scale halves the current size, 640 x 400 to 320 x 200, and leaves the source size at
    // 1280 x 800. The JSON checks below look at both, and at the source intrinsics, whose focal
    // length stays 800.
    reference.setSourceSize(1280, 800).setSize(640, 400).addScale(0.5f, 0.5f);
    reference.setIntrinsicMatrix({{{800.0f, 0.0f, 640.0f}, {0.0f, 800.0f, 400.0f}, {0.0f, 0.0f, 1.0f}}});
    reference.setDistortionCoefficients({0.1f, -0.2f});
    reference.addSrcCrops({RotatedRect(Point2f(0.5f, 0.5f, true), Size2f(1.0f, 1.0f, true), 0.0f)});
    c.reference = reference;

    test::checkPropertiesTable({
        test::propertiesCase("default", ImgDetectionsFilterProperties{}),
        test::propertiesCase("every optional present, reference included", full),
    });
    const nlohmann::json j = nlohmann::json::parse(test::jsonText(full));
    const auto& ref = j["initialConfig"]["reference"];
    EXPECT_EQ(ref["width"], 320) << "640 at half scale";
    EXPECT_EQ(ref["srcHeight"], 800);
    EXPECT_EQ(ref["distortionCoefficients"].size(), 2u);
    // The test never sets any extrinsics, so -1 is the default socket value coming through the
    // encoding.
    EXPECT_EQ(ref["extrinsics"]["toCameraSocket"], -1);
    EXPECT_EQ(ref["srcCrops"][0]["size"]["width"], 1.0);
    EXPECT_EQ(ref["sourceIntrinsicMatrix"][0][0], 800.0);

    // A clone is independent of its original.
    auto copy = full.clone();
    // The cast is needed to reach the configuration, and it relies on clone() producing the same
    // concrete type. Writing 1 into the copy must leave the original's 9 alone, which would fail
    // if the two shared their configuration.
    static_cast<ImgDetectionsFilterProperties&>(*copy).initialConfig.maxDetections = 1;
    EXPECT_EQ(*full.initialConfig.maxDetections, 9u);
}

}  // namespace
}  // namespace zel
