// Behaviour shared by every configuration message: tags, member counts, the message header on the
// link, reading back, refusal of foreign metadata, repeated serialization and deep copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ConfigTestSupport.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/CameraControl.hpp"
#include "zelvio/pipeline/datatype/ConfigMetadata.hpp"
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
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"
#include "zelvio/pipeline/datatype/ThermalConfig.hpp"
#include "zelvio/pipeline/datatype/ToFConfig.hpp"
#include "zelvio/pipeline/datatype/ToFDepthConfidenceFilterConfig.hpp"
#include "zelvio/pipeline/datatype/VppConfig.hpp"

namespace zel {
namespace {

using test::metadataOf;
using test::hex;

// What the shared tests need to know about one message class. Adding a class to the family means
// adding one row, and the tests below then run for it.
struct FamilyCase {
    std::string name;
    // Written as a number and not as the enumerator, so that renumbering DatatypeEnum fails the
    // tests instead of passing along with the change.
    int tag;
    // Number of serialized members. Where the header travels, its four members are included: the
    // detection parser has 6, four for the header and two thresholds.
    int members;
    // True if sequence number and timestamps are part of the metadata. For the other classes they
    // are lost on the way.
    bool header;
    /// A message with some non-default settings, so that a read-back is not trivially equal.
    std::function<std::shared_ptr<Buffer>()> make;
    // Reads raw metadata as this row's class and hands it back as the base class, so the tests can
    // treat the classes alike.
    std::function<std::shared_ptr<Buffer>(const std::vector<std::uint8_t>&)> read;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.name;
}

// Hides the message class behind one function type. T appears in no parameter, so each row has to
// name it.
template <typename T>
std::function<std::shared_ptr<Buffer>(const std::vector<std::uint8_t>&)> reader() {
    // The return type is spelled out to turn the typed pointer into one to Buffer. An empty vector
    // may pass a null pointer with size 0, and the reader has to refuse that as well.
    return [](const std::vector<std::uint8_t>& bytes) -> std::shared_ptr<Buffer> { return readConfigMetadata<T>(bytes.data(), bytes.size()); };
}

// Tags differ from row to row, but member counts do not: 3 belongs to GateControl,
// FeatureTrackerConfig and ThermalConfig. The function builds a new list on each call, so tests
// may call it again for the other classes.
std::vector<FamilyCase> familyCases() {
    return {
        {"GateControl", 5, 3, false, [] { return GateControl::closeGate(); }, reader<GateControl>()},
        {"CameraControl", 8, 34, false,
         [] {
             auto c = std::make_shared<CameraControl>();
             // Covers a mask with two bits, 6 and 31, a nested structure, a negative number and a
             // list entry.
             c->setManualExposure(20000, 400).setBrightness(-3).setMisc("a", 5);
             return c;
         },
         reader<CameraControl>()},
        {"SpatialLocationCalculatorConfig", 13, 14, true,
         [] {
             auto c = std::make_shared<SpatialLocationCalculatorConfig>();
             SpatialLocationCalculatorConfigData roi;
             roi.roi = Rect(0.1f, 0.2f, 0.3f, 0.4f, true);
             // The entry's step is 3 and the message's own step 2, so the two values can be told
             // apart after reading back.
             roi.stepSize = 3;
             c->addROI(roi);
             c->setStepSize(2);
             return c;
         },
         reader<SpatialLocationCalculatorConfig>()},
        {"EdgeDetectorConfig", 15, 5, true,
         [] {
             auto c = std::make_shared<EdgeDetectorConfig>();
             // The kernels differ in shape, one row of three against two rows of one, so exchanged
             // directions or lost row limits would show.
             c->setSobelFilterKernels({{1, 0, -1}}, {{1}, {-1}});
             return c;
         },
         reader<EdgeDetectorConfig>()},
        {"AprilTagConfig", 16, 11, true,
         [] {
             auto c = std::make_shared<AprilTagConfig>();
             c->setFamily(AprilTagConfig::Family::TAG_16H5);
             return c;
         },
         reader<AprilTagConfig>()},
        {"StereoDepthConfig", 20, 7, false,
         [] {
             auto c = std::make_shared<StereoDepthConfig>();
             // 40000 goes through the negative 16-bit form on the link, so the read-back covers
             // that conversion too.
             c->setConfidenceThreshold(200).setBilateralFilterSigma(40000);
             // Fills the option that is absent by default, so that a present value is read back as
             // well.
             c->algorithmControl.centerAlignmentShiftFactor = 0.5f;
             return c;
         },
         reader<StereoDepthConfig>()},
        {"NeuralDepthConfig", 21, 2, false,
         [] {
             auto c = std::make_shared<NeuralDepthConfig>();
             c->setConfidenceThreshold(200);
             return c;
         },
         reader<NeuralDepthConfig>()},
        {"GPUStereoConfig", 22, 1, false,
         [] {
             auto c = std::make_shared<GPUStereoConfig>();
             c->setConfidenceThreshold(99);
             return c;
         },
         reader<GPUStereoConfig>()},
        {"FeatureTrackerConfig", 23, 3, false,
         [] {
             auto c = std::make_shared<FeatureTrackerConfig>();
             c->setHwMotionEstimation().setNumTargetFeatures(1000);
             return c;
         },
         reader<FeatureTrackerConfig>()},
        {"ThermalConfig", 24, 3, false,
         [] {
             auto c = std::make_shared<ThermalConfig>();
             // Two options are set and the rest stay absent, which puts both forms in the same
             // message.
             c->imageParams.contrastLevel = 7;
             c->ffcParams.autoFFC = true;
             return c;
         },
         reader<ThermalConfig>()},
        {"ToFConfig", 25, 12, false,
         [] {
             auto c = std::make_shared<ToFConfig>();
             // An explicit false, which has to come back as false and not as unset.
             c->enableWiggleCorrection = false;
             c->setProfilePreset(ToFConfig::Profile::PROFILE_2);
             return c;
         },
         reader<ToFConfig>()},
        {"PointCloudConfig", 31, 12, true,
         [] {
             auto c = std::make_shared<PointCloudConfig>();
             c->setTargetCoordinateSystem("device-1", CameraBoardSocket::CAM_B).setOrganized(true);
             return c;
         },
         reader<PointCloudConfig>()},
        {"ImageAlignConfig", 34, 1, false,
         [] {
             auto c = std::make_shared<ImageAlignConfig>();
             c->staticDepthPlane = 300;
             return c;
         },
         reader<ImageAlignConfig>()},
        {"ImageFiltersConfig", 36, 2, false,
         [] {
             auto c = std::make_shared<ImageFiltersConfig>();
             // The preset fills the list with four filters of different kinds, so several
             // alternatives are read back at once.
             c->setProfilePreset(ImageFiltersPresetMode::PRESET_2);
             return c;
         },
         reader<ImageFiltersConfig>()},
        {"ToFDepthConfidenceFilterConfig", 37, 1, false,
         [] {
             auto c = std::make_shared<ToFDepthConfidenceFilterConfig>();
             c->setProfilePreset(ImageFiltersPresetMode::PRESET_2);
             return c;
         },
         reader<ToFDepthConfidenceFilterConfig>()},
        {"ObjectTrackerConfig", 38, 5, true,
         [] {
             auto c = std::make_shared<ObjectTrackerConfig>();
             // Gives the ids 5, 7, 5. The repeat has to survive, so the list must not be treated
             // as a set.
             c->forceRemoveID(5).forceRemoveIDs({7, 5});
             return c;
         },
         reader<ObjectTrackerConfig>()},
        {"SegmentationParserConfig", 46, 2, false,
         [] {
             auto c = std::make_shared<SegmentationParserConfig>();
             c->setStepSize(4);
             return c;
         },
         reader<SegmentationParserConfig>()},
        {"VppConfig", 50, 8, false,
         [] {
             auto c = std::make_shared<VppConfig>();
             c->maxFPS = -1;
             return c;
         },
         reader<VppConfig>()},
        {"AlignConfig", 53, 1, false,
         [] {
             auto c = std::make_shared<AlignConfig>();
             c->staticDepthPlane = 300;
             return c;
         },
         reader<AlignConfig>()},
        {"DetectionParserConfig", 74, 6, true,
         [] {
             auto c = std::make_shared<DetectionParserConfig>();
             c->setConfidenceThreshold(0.5f);
             c->setIouThreshold(0.3f);
             return c;
         },
         reader<DetectionParserConfig>()},
    };
}

class ConfigFamily : public ::testing::TestWithParam<FamilyCase> {};

// The tag is available in two ways, from the message itself and as an output of serialize. If they
// disagreed, the sender would label the metadata as another class.
TEST_P(ConfigFamily, TagIsTheSameInGetDatatypeAndSerialize) {
    const auto message = GetParam().make();
    std::vector<std::uint8_t> metadata;
    // Starts as a value that belongs to none of the rows, so a serialize that forgets to set it is
    // noticed.
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message->serialize(metadata, datatype);
    EXPECT_EQ(static_cast<int>(message->getDatatype()), GetParam().tag);
    EXPECT_EQ(static_cast<int>(datatype), GetParam().tag);
}

// The count in the second byte is what lets a reader recognise foreign metadata, so it has to
// follow the class when members change.
TEST_P(ConfigFamily, MetadataIsOneStructureOfTheClassMemberCount) {
    const auto metadata = metadataOf(*GetParam().make());
    // Stops here if there are fewer than two bytes, since the next checks index both.
    ASSERT_GE(metadata.size(), 2u);
    EXPECT_EQ(metadata[0], 0xB9);
    // Comparing one byte is enough while counts stay below 128, where the number is its own
    // encoding. The largest here is 34.
    EXPECT_EQ(metadata[1], GetParam().members);
}

// Callers may reuse one vector for many messages, so serialize must not append to it.
TEST_P(ConfigFamily, SerializingIntoAUsedVectorReplacesItsContent) {
    const auto message = GetParam().make();
    // Three bytes of earlier content that must not survive.
    std::vector<std::uint8_t> metadata = {1, 2, 3};
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message->serialize(metadata, datatype);
    const auto once = metadata;
    message->serialize(metadata, datatype);
    EXPECT_EQ(metadata, once);
    // The comparison above would also pass if the same leftovers stayed behind both times.
    // metadataOf does not see this vector, so its result shows them.
    EXPECT_EQ(metadata, metadataOf(*message));
}

// All header fields get different values, 3 to 9, so a swap of seconds and nanoseconds or of two
// timestamps cannot go unnoticed.
TEST_P(ConfigFamily, ReadBackKeepsSettingsAndTheHeaderOnlyWhereItTravels) {
    auto message = GetParam().make();
    message->sequenceNum = 7;
    message->ts = {3, 4};
    message->tsDevice = {5, 6};
    message->tsSystem = Timestamp{8, 9};
    const auto metadata = metadataOf(*message);

    const auto back = GetParam().read(metadata);
    // Compares by serializing again, which covers all transmitted settings without a comparison
    // operator for each class. It says nothing about fields that do not travel, so the header is
    // checked separately.
    EXPECT_EQ(hex(metadataOf(*back)), hex(metadata));
    EXPECT_EQ(static_cast<int>(back->getDatatype()), GetParam().tag);
    if(GetParam().header) {
        EXPECT_EQ(back->sequenceNum, 7);
        EXPECT_EQ(back->ts.sec, 3);
        EXPECT_EQ(back->ts.nsec, 4);
        EXPECT_EQ(back->tsDevice.sec, 5);
        EXPECT_EQ(back->tsDevice.nsec, 6);
        // An assertion, because the next two checks look into the optional and must not do so when
        // it is empty.
        ASSERT_TRUE(back->tsSystem.has_value());
        EXPECT_EQ(back->tsSystem->sec, 8);
        EXPECT_EQ(back->tsSystem->nsec, 9);
    } else {
        // The sender had set these fields, so the zeros prove that they come from a new message
        // and not from the metadata.
        EXPECT_EQ(back->sequenceNum, 0);
        EXPECT_EQ(back->ts.sec, 0);
        EXPECT_EQ(back->ts.nsec, 0);
        EXPECT_EQ(back->tsDevice.sec, 0);
        EXPECT_EQ(back->tsDevice.nsec, 0);
        EXPECT_FALSE(back->tsSystem.has_value());
    }
}

// Absence has to be kept as absence. Reading it as a timestamp of zero would look like a real time
// to a consumer that tests has_value.
TEST_P(ConfigFamily, AnAbsentSystemTimestampStaysAbsent) {
    auto message = GetParam().make();
    message->sequenceNum = 11;
    // The metadata is a temporary that is gone after this statement, so the message read from it
    // must not point into it.
    const auto back = GetParam().read(metadataOf(*message));
    EXPECT_FALSE(back->tsSystem.has_value());
    // The sequence number shows that the rest of the header was still read: 11 where it travels, 0
    // elsewhere.
    EXPECT_EQ(back->sequenceNum, GetParam().header ? 11 : 0);
}

// Checks every ordered pair of classes whose counts differ, so a reader has to refuse both longer
// and shorter structures.
TEST_P(ConfigFamily, MetadataOfAClassWithAnotherMemberCountIsRefused) {
    for(const auto& other : familyCases()) {
        // Equal counts cannot be told apart by this check; ImageAlignConfig and AlignConfig even
        // share their bytes. Choosing the right reader there is up to the tag.
        if(other.members == GetParam().members) continue;
        const auto foreign = metadataOf(*other.make());
        EXPECT_THROW(GetParam().read(foreign), std::runtime_error) << "metadata of " << other.name;
    }
}

// Cuts the metadata at every length from 0 to one byte short. The GPU stereo message is B9 01 63
// for a threshold of 99, so it is tried with 0, 1 and 2 bytes. The reader must notice the end in
// each place and not return a half-filled message.
TEST_P(ConfigFamily, TruncatedMetadataIsRefused) {
    const auto metadata = metadataOf(*GetParam().make());
    for(std::size_t size = 0; size < metadata.size(); ++size) {
        // Copies the first bytes into a vector of exactly that size, so the reader is told the
        // shortened length.
        const std::vector<std::uint8_t> cut(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THROW(GetParam().read(cut), std::runtime_error) << "first " << size << " bytes";
    }
}

// Here the class is not named by the test. The parser has to pick it from the packet, which is the
// one thing that separates classes with identical metadata.
TEST_P(ConfigFamily, TravelsThroughTheStreamParserAsItsOwnClass) {
    const auto message = GetParam().make();
    const auto packet = StreamMessageParser::serializeMetadata(*message);
    const auto parsed = StreamMessageParser::parseMessage(packet.data(), packet.size());
    // A null result has to stop the test, since the message is dereferenced next.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(static_cast<int>(parsed->getDatatype()), GetParam().tag);
    EXPECT_EQ(hex(metadataOf(*parsed)), hex(metadataOf(*message)));
}

INSTANTIATE_TEST_SUITE_P(AllConfigurationMessages, ConfigFamily, ::testing::ValuesIn(familyCases()), [](const auto& info) { return info.param.name; });

// A step the consumer would divide by crosses the parser as sent: the node that takes it refuses it
// in its own words (a message refused here would never reach a node waiting for it).
TEST(ConfigStreamParser, DeliversUnusableSamplingStepsForTheirNodeToRefuse) {
    // Checks two classes, each in two stages: the parser returns the message with the zero step
    // intact, and only validate throws. Moving the check into reading would break the first stage.
    SpatialLocationCalculatorConfig spatial;
    SpatialLocationCalculatorConfigData roi;
    roi.stepSize = 0;
    spatial.addROI(roi);  // stored unchecked, as the region setters do
    auto packet = StreamMessageParser::serializeMetadata(spatial);
    // The cast gives null if the parser built another class, so the assertion after it covers both
    // a failed parse and a wrong type.
    const auto spatialRead = std::dynamic_pointer_cast<SpatialLocationCalculatorConfig>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(spatialRead);
    ASSERT_EQ(spatialRead->config.size(), 1u);
    EXPECT_EQ(spatialRead->config[0].stepSize, 0);
    // validate throws std::invalid_argument, which is not a std::runtime_error. A handler for
    // unreadable metadata does not catch it by accident.
    EXPECT_THROW(spatialRead->validate(), std::invalid_argument);

    SegmentationParserConfig segmentation;
    segmentation.setStepSize(0);
    packet = StreamMessageParser::serializeMetadata(segmentation);
    const auto segmentationRead = std::dynamic_pointer_cast<SegmentationParserConfig>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(segmentationRead);
    EXPECT_EQ(segmentationRead->getStepSize(), 0u);
    // The same split for the segmentation parser, whose step 0 also gets through the parser and is
    // refused only here.
    EXPECT_THROW(segmentationRead->validate(), std::invalid_argument);
}

// A node may change its copy of a configuration while the original is still in use, so the
// settings must not be shared. The payload in data is the exception and stays common to both.
TEST(ConfigCopies, CopyingDeepCopiesListsAndSharesThePayload) {
    CameraControl control;
    control.setMisc("a", "1");
    CameraControl controlCopy = control;
    controlCopy.setMisc("b", "2");
    EXPECT_EQ(control.miscControls.size(), 1u);
    EXPECT_EQ(controlCopy.miscControls.size(), 2u);
    // The payload is compared as the same object, so a copy does not duplicate it.
    EXPECT_EQ(control.data, controlCopy.data);

    SpatialLocationCalculatorConfig spatial;
    SpatialLocationCalculatorConfigData roi;
    spatial.addROI(roi);
    SpatialLocationCalculatorConfig spatialCopy = spatial;
    // Changes an entry that already existed when the copy was made, which tests the elements and
    // not just the length of the list.
    spatialCopy.config[0].stepSize = 5;
    spatialCopy.addROI(roi);
    EXPECT_EQ(spatial.config.size(), 1u);
    // Still the default -1; a shared entry would read 5 here.
    EXPECT_EQ(spatial.config[0].stepSize, -1);

    EdgeDetectorConfig edge;
    edge.setSobelFilterKernels({{1}}, {{2}});
    EdgeDetectorConfig edgeCopy = edge;
    // The kernel is a list of lists, so the copy has to reach the inner rows as well as the outer
    // list.
    edgeCopy.config.sobelFilterHorizontalKernel[0][0] = 9;
    EXPECT_EQ(edge.config.sobelFilterHorizontalKernel[0][0], 1);

    ImageFiltersConfig filters;
    filters.setProfilePreset(ImageFiltersPresetMode::PRESET_0);
    ImageFiltersConfig filtersCopy = filters;
    filtersCopy.filterParams.clear();
    // The preset's four filters are still in the original after the copy's list was emptied.
    EXPECT_EQ(filters.filterParams.size(), 4u);
}

}  // namespace
}  // namespace zel
