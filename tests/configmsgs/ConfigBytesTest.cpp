// Link bytes of the configuration messages against the byte vectors the device reads, and the
// nested shapes of the larger messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ConfigTestSupport.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/DetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/EdgeDetectorConfig.hpp"
#include "zelvio/pipeline/datatype/FeatureTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/GPUStereoConfig.hpp"
#include "zelvio/pipeline/datatype/GateControl.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/NeuralDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/PointCloudConfig.hpp"
#include "zelvio/pipeline/datatype/SegmentationParserConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"

namespace zel {
namespace {

using test::bytes;
using test::metadataOf;
using test::NopNode;
using test::NopWalker;
using test::hex;
using namespace filters::params;

// One message set-up and the bytes it has to produce. The message is built inside the callable,
// when the test runs, and not while the table is put together.
struct BytesCase {
    std::string name;
    // Returns the finished metadata, so rows for unrelated message classes share one type.
    std::function<std::vector<std::uint8_t>()> metadata;
    // Hexadecimal text, two digits to a byte with spaces between them.
    std::string expected;
};

void PrintTo(const BytesCase& c, std::ostream* os) {
    *os << c.name;
}

// T cannot be deduced from a lambda, so callers name the message class. That in turn lets them
// write the edit with an auto& parameter, because the std::function type already fixes the
// argument to T&.
template <typename T>
std::vector<std::uint8_t> bytesOf(const std::function<void(T&)>& edit) {
    // Starts from the defaults, so a row lists only what differs from them, and an empty edit
    // gives the default bytes of the class.
    T message;
    edit(message);
    return metadataOf(message);
}

// Header of a message with sequence number 0, zero timestamps and no system timestamp.
const std::string kEmptyHeader = "00 B9 02 00 00 B9 02 00 00 BE";

// Integers take the shortest form that holds them, low byte first. The segmentation step shows
// each length: 1 is 01, 200 is 80 C8, 300 is 81 2C 01 and 70000 is 82 70 11 01 00. A changed
// setting can therefore alter the length of the metadata and shift what follows. In the last row
// the command mask takes eight bytes, 40 00 00 00 00 00 20 00, which are bits 6 and 53 for manual
// exposure and strobe.
std::vector<BytesCase> bytesCases() {
    // Many rows change one setting of a default row above them, so the differing bytes show where
    // that setting sits. ToFWiggleOff turns one BE into 00: an unset option and an explicit false
    // are different on the link. GPUStereo clamps, 300 to 255 (80 FF) and -5 to 0, unlike the
    // camera control setters, which wrap. Integer lists travel as one block with its length in
    // bytes: three removal ids give 0C, and the kernel row 1, -1 gives 08, four bytes an entry.
    // The repeated id 5 is sent twice.
    return {
        {"NeuralDepthDefault", [] { return bytesOf<NeuralDepthConfig>([](auto&) {}); },
         "B9 02 B9 02 02 88 00 00 7A 44 B9 04 7D 0A B9 02 00 86 FF FF 00 00 B9 04 00 03 88 CD CC CC 3E 03"},
        {"NeuralDepthConfidence200", [] { return bytesOf<NeuralDepthConfig>([](auto& c) { c.setConfidenceThreshold(200); }); },
         "B9 02 B9 02 02 88 00 00 7A 44 B9 04 80 C8 0A B9 02 00 86 FF FF 00 00 B9 04 00 03 88 CD CC CC 3E 03"},
        {"GPUStereoDefault", [] { return bytesOf<GPUStereoConfig>([](auto&) {}); }, "B9 01 0A"},
        {"GPUStereoClampedHigh", [] { return bytesOf<GPUStereoConfig>([](auto& c) { c.setConfidenceThreshold(300); }); }, "B9 01 80 FF"},
        {"GPUStereoClampedLow", [] { return bytesOf<GPUStereoConfig>([](auto& c) { c.setConfidenceThreshold(-5); }); }, "B9 01 00"},
        {"VppDefault", [] { return bytesOf<VppConfig>([](auto&) {}); },
         "B9 08 88 00 00 00 3F 88 9A 99 99 3E 03 00 01 B9 06 01 03 88 00 00 00 3F 88 00 00 00 3F 05 01 01 00"},
        {"VppMaxFpsMinusOne", [] { return bytesOf<VppConfig>([](auto& c) { c.maxFPS = -1; }); },
         "B9 08 88 00 00 00 3F 88 9A 99 99 3E 03 00 01 B9 06 01 03 88 00 00 00 3F 88 00 00 00 3F 05 01 01 FF"},
        {"ImageFiltersDefault", [] { return bytesOf<ImageFiltersConfig>([](auto&) {}); }, "B9 02 BC 00 BA 00"},
        {"ImageFiltersPreset0", [] { return bytesOf<ImageFiltersConfig>([](auto& c) { c.setProfilePreset(ImageFiltersPresetMode::PRESET_0); }); },
         "B9 02 BC 00 BA 04 B8 03 B9 04 01 07 88 CD CC 4C 3E 3C B8 02 B9 03 01 0E 0B B8 01 B9 05 01 00 88 00 00 00 3F 14 02 B8 00 00"},
        {"ImageFiltersPreset1", [] { return bytesOf<ImageFiltersConfig>([](auto& c) { c.setProfilePreset(ImageFiltersPresetMode::PRESET_1); }); },
         "B9 02 BC 00 BA 04 B8 03 B9 04 01 06 88 CD CC CC 3D 28 B8 02 B9 03 01 06 80 82 B8 01 B9 05 01 02 88 00 00 00 3F 14 01 B8 00 00"},
        {"ImageFiltersPreset2", [] { return bytesOf<ImageFiltersConfig>([](auto& c) { c.setProfilePreset(ImageFiltersPresetMode::PRESET_2); }); },
         "B9 02 BC 00 BA 04 B8 03 B9 04 01 08 88 CD CC 4C 3E 3C B8 02 B9 03 01 04 80 82 B8 01 B9 05 01 00 88 00 00 00 3F 32 02 B8 00 05"},
        {"ImageFiltersUpdateForm", [] { return bytesOf<ImageFiltersConfig>([](auto& c) { c.updateFilterAtIndex(1, MedianFilter::KERNEL_5X5); }); },
         "B9 02 BC 04 01 00 00 00 BA 01 B8 00 05"},
        {"ToFConfidenceDefault", [] { return bytesOf<ToFDepthConfidenceFilterConfig>([](auto&) {}); }, "B9 01 88 CD CC CC 3D"},
        {"ToFConfidencePreset2", [] { return bytesOf<ToFDepthConfidenceFilterConfig>([](auto& c) { c.setProfilePreset(ImageFiltersPresetMode::PRESET_2); }); },
         "B9 01 88 9A 99 99 3E"},
        {"ToFDefault", [] { return bytesOf<ToFConfig>([](auto&) {}); }, "B9 0C 01 00 01 00 01 BE BE BE BE BE 04 64"},
        {"ToFWiggleOff", [] { return bytesOf<ToFConfig>([](auto& c) { c.enableWiggleCorrection = false; }); }, "B9 0C 01 00 01 00 01 BE BE BE 00 BE 04 64"},
        {"ToFProfile2", [] { return bytesOf<ToFConfig>([](auto& c) { c.setProfilePreset(ToFConfig::Profile::PROFILE_2); }); },
         "B9 0C 02 00 01 00 01 BE BE BE BE BE 04 80 82"},
        {"ToFUnknownProfileKeepsThreshold", [] { return bytesOf<ToFConfig>([](auto& c) { c.setProfilePreset(static_cast<ToFConfig::Profile>(7)); }); },
         "B9 0C 07 00 01 00 01 BE BE BE BE BE 04 64"},
        {"FeatureTrackerDefault", [] { return bytesOf<FeatureTrackerConfig>([](auto&) {}); },
         "B9 03 B9 07 00 04 85 40 01 00 B9 05 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 66 66 66 3F 88 CD CC 8C 3F 01 01 "
         "B9 03 01 00 B9 05 00 05 05 88 0A D7 23 3C 09 B9 04 01 88 00 00 48 42 88 00 50 43 47 88 00 50 43 48"},
        {"FeatureTrackerMotionEstimatorOff", [] { return bytesOf<FeatureTrackerConfig>([](auto& c) { c.setMotionEstimator(false); }); },
         "B9 03 B9 07 00 04 85 40 01 00 B9 05 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 66 66 66 3F 88 CD CC 8C 3F 01 01 "
         "B9 03 00 00 B9 05 00 05 05 88 0A D7 23 3C 09 B9 04 01 88 00 00 48 42 88 00 50 43 47 88 00 50 43 48"},
        {"EdgeDetectorDefault", [] { return bytesOf<EdgeDetectorConfig>([](auto&) {}); }, "B9 05 00 B9 02 00 00 B9 02 00 00 BE B9 02 BA 00 BA 00"},
        {"EdgeDetectorKernel", [] { return bytesOf<EdgeDetectorConfig>([](auto& c) { c.setSobelFilterKernels({{1, -1}}, {}); }); },
         "B9 05 " + kEmptyHeader + " B9 02 BA 01 BC 08 01 00 00 00 FF FF FF FF BA 00"},
        {"SegmentationParserDefault", [] { return bytesOf<SegmentationParserConfig>([](auto&) {}); }, "B9 02 88 00 00 80 BF 01"},
        {"SegmentationParserStep200", [] { return bytesOf<SegmentationParserConfig>([](auto& c) { c.setStepSize(200); }); }, "B9 02 88 00 00 80 BF 80 C8"},
        {"SegmentationParserStep300", [] { return bytesOf<SegmentationParserConfig>([](auto& c) { c.setStepSize(300); }); }, "B9 02 88 00 00 80 BF 81 2C 01"},
        {"SegmentationParserStep70000", [] { return bytesOf<SegmentationParserConfig>([](auto& c) { c.setStepSize(70000); }); },
         "B9 02 88 00 00 80 BF 82 70 11 01 00"},
        {"DetectionParserDefault", [] { return bytesOf<DetectionParserConfig>([](auto&) {}); }, "B9 06 " + kEmptyHeader + " 88 00 00 00 00 88 00 00 00 00"},
        {"DetectionParserSystemTimestamp", [] { return bytesOf<DetectionParserConfig>([](auto& c) { c.tsSystem = Timestamp{1, 2}; }); },
         "B9 06 00 B9 02 00 00 B9 02 00 00 B9 02 01 02 88 00 00 00 00 88 00 00 00 00"},
        {"GateControlDefault", [] { return bytesOf<GateControl>([](auto&) {}); }, "B9 03 01 FF FF"},
        {"GateControlClosed", [] { return metadataOf(*GateControl::closeGate()); }, "B9 03 00 FF FF"},
        {"ImageAlign300", [] { return bytesOf<ImageAlignConfig>([](auto& c) { c.staticDepthPlane = 300; }); }, "B9 01 81 2C 01"},
        {"Align300", [] { return bytesOf<AlignConfig>([](auto& c) { c.staticDepthPlane = 300; }); }, "B9 01 81 2C 01"},
        {"ThermalDefault", [] { return bytesOf<ThermalConfig>([](auto&) {}); },
         "B9 03 B9 06 BE BE BE BE BE BE B9 09 BE BE BE BE BE BE BE BE BE B9 06 BE BE BE BE BE BE"},
        {"ThermalContrastLevel", [] { return bytesOf<ThermalConfig>([](auto& c) { c.imageParams.contrastLevel = 7; }); },
         "B9 03 B9 06 BE BE BE BE BE BE B9 09 BE BE BE BE BE BE BE BE BE B9 06 BE BE BE BE 07 BE"},
        {"AprilTagDefault", [] { return bytesOf<AprilTagConfig>([](auto&) {}); },
         "B9 0B " + kEmptyHeader + " 00 04 88 00 00 00 00 01 88 00 00 80 3E 01 B9 06 05 0A 88 00 00 20 41 88 00 00 20 41 05 00"},
        {"ObjectTrackerDefault", [] { return bytesOf<ObjectTrackerConfig>([](auto&) {}); }, "B9 05 " + kEmptyHeader + " BC 00"},
        {"ObjectTrackerRemovals", [] { return bytesOf<ObjectTrackerConfig>([](auto& c) { c.forceRemoveID(5).forceRemoveIDs({7, 5}); }); },
         "B9 05 " + kEmptyHeader + " BC 0C 05 00 00 00 07 00 00 00 05 00 00 00"},
        {"SpatialLocationDefault", [] { return bytesOf<SpatialLocationCalculatorConfig>([](auto&) {}); },
         "B9 0E " + kEmptyHeader + " FF 64 81 FF FF 04 0A 01 01 01 88 00 00 80 3F BA 00"},
        {"PointCloudDefault", [] { return bytesOf<PointCloudConfig>([](auto&) {}); },
         "B9 0C " + kEmptyHeader +
             " 00 BA 04"
             " BA 04 88 00 00 80 3F 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00"
             " BA 04 88 00 00 00 00 88 00 00 80 3F 88 00 00 00 00 88 00 00 00 00"
             " BA 04 88 00 00 00 00 88 00 00 00 00 88 00 00 80 3F 88 00 00 00 00"
             " BA 04 88 00 00 00 00 88 00 00 00 00 88 00 00 00 00 88 00 00 80 3F"
             " 02 00 FF FF 00 BD 00"},
        // The 34 members of a new camera control: all zero but the focus mode 3 and frame sync -1.
        {"CameraControlDefault", [] { return bytesOf<CameraControl>([](auto&) {}); },
         "B9 22 00 03 00 88 00 00 00 00 00 00 B9 03 00 00 00 B9 05 00 00 00 00 00 B9 05 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 FF B9 03 00 00 00 B9 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 BA 00"},
        {"CameraControlMisc", [] { return bytesOf<CameraControl>([](auto& c) { c.setMisc("a", 5).setMisc("b", "x"); }); },
         "B9 22 00 03 00 88 00 00 00 00 00 00 B9 03 00 00 00 B9 05 00 00 00 00 00 B9 05 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 FF B9 03 00 00 00 B9 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "BA 02 BA 02 BD 01 61 BD 01 35 BA 02 BD 01 62 BD 01 78"},
        {"CameraControlExposureAndStrobe", [] { return bytesOf<CameraControl>([](auto& c) { c.setManualExposure(20000, 400).setStrobeExternal(3, 1); }); },
         "B9 22 83 40 00 00 00 00 00 20 00 03 00 88 00 00 00 00 00 00 B9 03 81 20 4E 81 90 01 00 B9 05 00 00 00 00 00 B9 05 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 FF B9 03 01 01 03 B9 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 BA 00"},
    };
}

// Each row builds its own message, so the fixture has nothing to set up or share.
class ConfigBytes : public ::testing::TestWithParam<BytesCase> {};

// These vectors fix the format towards the device. Reordering, adding or removing a serialized
// member changes them, even if reading back on the host still works.
TEST_P(ConfigBytes, MetadataMatchesTheDeviceBytes) {
    // Both sides pass through hex, so they are compared in the same spelling and a failure shows
    // readable byte text.
    EXPECT_EQ(hex(GetParam().metadata()), hex(bytes(GetParam().expected)));
}

// The row names become the test suffixes, so they must be unique and without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(ByteVectors, ConfigBytes, ::testing::ValuesIn(bytesCases()), [](const auto& info) { return info.param.name; });

// Describes one level of the tree: for each direct child, how many children it has itself. Plain
// values count as 0, and so do empty lists and absent options, so a 0 alone does not tell these
// apart.
std::vector<std::size_t> childCounts(const NopNode& node) {
    std::vector<std::size_t> counts;
    for(const auto& child : node.children) counts.push_back(child.children.size());
    return counts;
}

// The stereo message is checked by its tree and not by a full byte vector. A member added to or
// dropped from a nested structure shows up as a changed count at a known place.
TEST(ConfigShapes, StereoDepthNestsItsStructuresWithTheirMemberCounts) {
    const NopNode root = NopWalker(metadataOf(StereoDepthConfig())).parse();
    EXPECT_EQ(root.prefix, 0xB9);
    // Seven members: six nested structures and, last, a plain value with no children.
    EXPECT_EQ(childCounts(root), (std::vector<std::size_t>{12, 11, 6, 6, 7, 6, 0}));
    // A reference into root, so root has to stay alive for as long as post is used.
    const NopNode& post = root.children[1];
    EXPECT_EQ(post.children[0].prefix, 0xBA);  // the filtering order is an array of five integers
    // The leading 5 is the list of filters and the other non-zero counts are nested filter
    // settings. The two zeros after the list are plain values; the second of them is the bilateral
    // sigma.
    EXPECT_EQ(childCounts(post), (std::vector<std::size_t>{5, 0, 0, 5, 4, 2, 2, 3, 2, 5, 2}));
    std::vector<long long> order;
    for(const auto& filter : post.children[0].children) order.push_back(filter.integer);
    // The sequence matters and is not ascending. It is sent as stored, so sorting the list or
    // renumbering the filters would change what is applied first.
    EXPECT_EQ(order, (std::vector<long long>{3, 1, 2, 4, 5}));
    // The prefix is checked because childCounts would give 0 for a plain number here too.
    EXPECT_EQ(root.children[0].children[10].prefix, 0xBE);  // no centre alignment shift factor
    // Only the last member of this structure is nested; its three values are checked without
    // listing the rest.
    EXPECT_EQ(childCounts(root.children[3]).back(), 3u);
    // Five plain values are followed by two nested structures with six and four members.
    EXPECT_EQ(childCounts(root.children[4]), (std::vector<std::size_t>{0, 0, 0, 0, 0, 6, 4}));
    EXPECT_EQ(root.children[6].integer, 2);  // filters backend
}

// The accessors work with the unsigned value while the serialized member is signed. 40000 lies
// above 32767, the largest signed 16-bit number, so it travels as 40000 - 65536 = -25536, and the
// getter has to undo this to return 40000.
TEST(ConfigShapes, StereoDepthBilateralSigmaTravelsAsSigned16Bits) {
    StereoDepthConfig config;
    config.setBilateralFilterSigma(40000);
    EXPECT_EQ(config.getBilateralFilterSigma(), 40000);
    const NopNode root = NopWalker(metadataOf(config)).parse();
    // The prefix proves the width and sign of the encoding, which the decoded number alone would
    // not. Index 1 is the post-processing structure and index 2 the sigma in it.
    EXPECT_EQ(root.children[1].children[2].prefix, 0x85);
    EXPECT_EQ(root.children[1].children[2].integer, -25536);
}

// The two sizes sit on either side of a limit. 127 still fits in the single byte 7F, while 128
// needs the marker 80 followed by its value, also 80. A reader that takes the byte after BA as the
// length would go wrong from 128 on.
TEST(ConfigShapes, SpatialLocationListLengthTakesTheShortestUnsignedForm) {
    // The pairs live in a temporary vector, which the range-based for keeps alive until the loop
    // ends.
    for(const auto& [entries, lengthBytes] : std::vector<std::pair<std::size_t, std::string>>{{127, "BA 7F"}, {128, "BA 80 80"}}) {
        SpatialLocationCalculatorConfig config;
        // The entries are all defaults, since only their number matters here.
        config.setROIs(std::vector<SpatialLocationCalculatorConfigData>(entries));
        const std::string dump = hex(metadataOf(config));
        // Everything up to and including the list length. The closing space makes the comparison
        // end on a whole byte, before the first entry.
        const std::string head = "B9 0E " + kEmptyHeader + " FF 64 81 FF FF 04 0A 01 01 01 88 00 00 80 3F " + lengthBytes + " ";
        // Only the start of the dump is compared; the many entries after it would drown a failure
        // message. The entry count is added to the message because both sizes run in the same
        // test.
        EXPECT_EQ(dump.substr(0, head.size()), head) << entries << " entries";
        const NopNode root = NopWalker(metadataOf(config)).parse();
        // An assertion and not an expectation, because the next check reads the first entry and
        // must not run on an empty list. Index 13 is the last of the 14 members announced by 0E.
        ASSERT_EQ(root.children[13].children.size(), entries);
        // An entry has four members: two nested ones with six and two values, then two plain ones.
        EXPECT_EQ(childCounts(root.children[13].children[0]), (std::vector<std::size_t>{6, 2, 0, 0}));
    }
}

// With equal settings the two classes give the same bytes, so metadata alone cannot tell which one
// was sent. The tag that travels beside it decides, and swapping the two tags would deliver the
// wrong class without a read error.
TEST(ConfigShapes, AlignMessagesDifferOnlyInTheirTags) {
    ImageAlignConfig imageAlign;
    AlignConfig align;
    imageAlign.staticDepthPlane = 300;
    align.staticDepthPlane = 300;
    EXPECT_EQ(metadataOf(imageAlign), metadataOf(align));
    EXPECT_EQ(imageAlign.getDatatype(), DatatypeEnum::ImageAlignConfig);
    EXPECT_EQ(align.getDatatype(), DatatypeEnum::AlignConfig);
}

}  // namespace
}  // namespace zel
