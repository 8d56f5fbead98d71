// The thirteen beta parser configurations: defaults and link bytes (device byte vectors and libnop on
// mirror structures), validation as one table, the checked setters and the FastSAM prompt rules.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "BetaTestSupport.hpp"
#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"
#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"
#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"
#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace {

using namespace test;
using namespace beta;

// Checks parser configurations from three sides: the bytes they serialize to, the values their
// setters accept, and how they behave after invalid data arrives from the link. Rows of
// defaultCases() are built through maker() and compared with libnop's output for a mirror
// structure; rows of setterCases() run one setter through trySet() on a new configuration. The
// plain tests below the tables cover what one setter call cannot show, such as optional fields
// that must be set before a prompt is chosen.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Reaches the one threshold that has a lower bound but no upper one, where infinity has to pass.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Mirror structures in field order.
struct OneFloat {
    float v = 0.0f;
    // Member names never reach the bytes; the count, order and types do. That is why one shape can
    // serve two configurations: HRNet and SuperAnimal both give B9 01 88 and four float bytes.
    NOP_STRUCTURE(OneFloat, v);
};
// Shared by both XFeat configurations. Their default 4096 is 0x1000, written as 85 (16-bit signed)
// and then 00 10, low byte first.
struct OneInt {
    std::int32_t v = 0;
    NOP_STRUCTURE(OneInt, v);
};
// A bool takes a single byte, 00 or 01, with no type prefix in front.
struct OneBool {
    bool v = false;
    NOP_STRUCTURE(OneBool, v);
};
// The integer comes last here, in the middle in the next shape and first in the one after. Picking
// the wrong shape moves the bytes even when the three values are the same.
struct FloatFloatInt {
    float a = 0.0f;
    float b = 0.0f;
    std::int32_t c = 0;
    NOP_STRUCTURE(FloatFloatInt, a, b, c);
};
struct FloatIntFloat {
    float a = 0.0f;
    std::int32_t b = 0;
    float c = 0.0f;
    NOP_STRUCTURE(FloatIntFloat, a, b, c);
};
struct IntFloatFloat {
    std::int32_t a = 0;
    float b = 0.0f;
    float c = 0.0f;
    NOP_STRUCTURE(IntFloatFloat, a, b, c);
};
// The integer list is written as one binary block: BC, the length in bytes, then raw values. An
// empty list is therefore BC 00, and the two flags follow as 00 00.
struct Sequence {
    std::vector<std::int32_t> ignored;
    bool removeDuplicates = false;
    bool concatenateClasses = false;
    NOP_STRUCTURE(Sequence, ignored, removeDuplicates, concatenateClasses);
};
// Seven members are counted even when the optionals are absent, since an absent one still takes a
// BE byte. The defaults give B9 07, three floats, 00 for the prompt, then BE BE BE.
struct FastSAM {
    float confidence = 0.5f;
    float iou = 0.5f;
    float mask = 0.5f;
    std::int32_t prompt = 0;
    nop::Optional<std::pair<std::int32_t, std::int32_t>> points;
    nop::Optional<std::int32_t> pointLabel;
    nop::Optional<std::array<std::int32_t, 4>> box;
    NOP_STRUCTURE(FastSAM, confidence, iou, mask, prompt, points, pointLabel, box);
};

struct DefaultCase {
    const char* name;
    // A factory rather than an object, so the row stays copyable and the test gets a new
    // configuration through the common Buffer base.
    std::function<std::unique_ptr<Buffer>()> make;
    // Kept as a plain number, not an enumerator, so that renumbering the enumeration fails the
    // test instead of changing both sides together.
    int datatype;
    Bytes mirror;
    // The device's byte vector where one is given; empty otherwise.
    std::string expected;
};

// GoogleTest finds this overload by argument lookup, so it must stay in the namespace of
// DefaultCase. Without it a failing row would be printed as raw object bytes.
void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Lets a table row name just the type; the lambda's unique_ptr<T> converts to unique_ptr<Buffer>
// when the std::function is called.
template <typename T>
std::function<std::unique_ptr<Buffer>()> maker() {
    return [] { return std::make_unique<T>(); };
}

// Integers take the shortest form that holds them: 100 is the single byte 64, while 300 is 0x012C
// and becomes 85 2C 01. 200 also needs 85 (C8 00), because a signed byte ends at 127. Rows with an
// empty last string are compared with the mirror alone.
std::vector<DefaultCase> defaultCases() {
    return {
        {"FastSAM", maker<FastSAMParserConfig>(), 61, mirrorBytes(FastSAM{}),
         "B9 07 88 00 00 00 3F 88 00 00 00 3F 88 00 00 00 3F 00 BE BE BE"},
        {"HRNet", maker<HRNetParserConfig>(), 62, mirrorBytes(OneFloat{0.5f}), "B9 01 88 00 00 00 3F"},
        {"MLSD", maker<MLSDParserConfig>(), 63, mirrorBytes(IntFloatFloat{200, 0.1f, 20.0f}), "B9 03 85 C8 00 88 CD CC CC 3D 88 00 00 A0 41"},
        {"MPPalmDetection", maker<MPPalmDetectionParserConfig>(), 64, mirrorBytes(FloatFloatInt{0.5f, 0.5f, 100}), ""},
        {"PPTextDetection", maker<PPTextDetectionParserConfig>(), 65, mirrorBytes(FloatFloatInt{0.5f, 0.25f, 100}), ""},
        {"RFDETR", maker<RFDETRParserConfig>(), 66, mirrorBytes(FloatIntFloat{0.5f, 300, 0.5f}), "B9 03 88 00 00 00 3F 85 2C 01 88 00 00 00 3F"},
        {"SCRFD", maker<SCRFDParserConfig>(), 67, mirrorBytes(FloatFloatInt{0.5f, 0.5f, 100}), "B9 03 88 00 00 00 3F 88 00 00 00 3F 64"},
        {"SuperAnimal", maker<SuperAnimalParserConfig>(), 68, mirrorBytes(OneFloat{0.5f}), "B9 01 88 00 00 00 3F"},
        {"YuNet", maker<YuNetParserConfig>(), 69, mirrorBytes(FloatFloatInt{0.8f, 0.3f, 5000}), "B9 03 88 CD CC 4C 3F 88 9A 99 99 3E 85 88 13"},
        {"ClassificationSequence", maker<ClassificationSequenceParserConfig>(), 70, mirrorBytes(Sequence{}), "B9 03 BC 00 00 00"},
        {"MapOutput", maker<MapOutputParserConfig>(), 71, mirrorBytes(OneBool{}), "B9 01 00"},
        {"XFeatMono", maker<XFeatMonoParserConfig>(), 72, mirrorBytes(OneInt{4096}), "B9 01 85 00 10"},
        {"XFeatStereo", maker<XFeatStereoParserConfig>(), 73, mirrorBytes(OneInt{4096}), "B9 01 85 00 10"},
    };
}

class ConfigDefaults : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(ConfigDefaults, BytesDatatypeAndValidity) {
    const auto& c = GetParam();
    const auto config = c.make();
    // Starts with content, so a serialize that appended instead of replacing would leave 01 02 03
    // in front and fail. The datatype likewise starts at a value no row expects.
    Bytes metadata{1, 2, 3};
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    config->serialize(metadata, datatype);
    EXPECT_EQ(static_cast<int>(datatype), c.datatype);
    EXPECT_EQ(static_cast<int>(config->getDatatype()), c.datatype);
    // Compared as hex text so that a failure shows readable bytes.
    EXPECT_EQ(hex(metadata), hex(c.mirror)) << "libnop on the mirror structure";
    if(!c.expected.empty()) {
        EXPECT_EQ(hex(metadata), c.expected);
    }
    // Uses the datatype that serialize wrote, so the tag on the link is the one shown to descend
    // from Buffer.
    EXPECT_TRUE(isDatatypeSubclassOf(DatatypeEnum::Buffer, datatype));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique.
// The row names already comply and go in unchanged.
INSTANTIATE_TEST_SUITE_P(Beta, ConfigDefaults, ::testing::ValuesIn(defaultCases()), [](const auto& info) { return std::string(info.param.name); });

// Runs as plain ConfigDefaults, whereas the table rows run under Beta/ConfigDefaults, so a filter
// for one name does not select the other. For FastSAM a valid default matters twice, because its
// checked setters fail on a configuration that is invalid as a whole.
TEST(ConfigDefaults, EveryDefaultValidates) {
    EXPECT_TRUE(FastSAMParserConfig().validate());
    EXPECT_TRUE(HRNetParserConfig().validate());
    EXPECT_TRUE(MLSDParserConfig().validate());
    EXPECT_TRUE(MPPalmDetectionParserConfig().validate());
    EXPECT_TRUE(PPTextDetectionParserConfig().validate());
    EXPECT_TRUE(RFDETRParserConfig().validate());
    EXPECT_TRUE(SCRFDParserConfig().validate());
    EXPECT_TRUE(SuperAnimalParserConfig().validate());
    EXPECT_TRUE(YuNetParserConfig().validate());
    EXPECT_TRUE(ClassificationSequenceParserConfig().validate());
    EXPECT_TRUE(MapOutputParserConfig().validate());
    EXPECT_TRUE(XFeatMonoParserConfig().validate());
    EXPECT_TRUE(XFeatStereoParserConfig().validate());
}

// One setter call on a default configuration: the error text it gives ("" when accepted), and what
// the getter reads afterwards (the new value when accepted, the default when refused).
struct SetterCase {
    std::string name;
    // Also reports a wrong stored value, through a text that no row expects, so one string
    // comparison in the test covers both checks.
    std::function<std::string()> run;
    std::string expectedError;
};

void PrintTo(const SetterCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kUnit = "between 0 and 1";

// Sets `value` through `set` and checks the error and the stored value.
template <typename Config, typename Value, typename Set, typename Get>
std::function<std::string()> trySet(Set set, Get get, Value value) {
    // Captures by copy because the function runs long after the table is built. The configuration
    // is created inside, so each run starts from defaults and nothing happens while tests are
    // being registered.
    return [=] {
        Config config;
        // Read from the object rather than written in the row, so a changed default does not break
        // the refusal rows.
        const Value before = (config.*get)();
        const std::string error = errorOf<std::runtime_error>([&] { (config.*set)(value); });
        const Value after = (config.*get)();
        const bool accepted = error == NoError;
        // NaN differs from itself, so an accepted NaN can be recognised only with isnan. A refused
        // value has to leave the earlier one exactly in place, and plain equality is enough for
        // that.
        const bool same = [&] {
            if constexpr(std::is_floating_point_v<Value>) {
                return accepted ? (std::isnan(value) ? std::isnan(after) : after == value) : after == before;
            } else {
                return accepted ? after == value : after == before;
            }
        }();
        if(!same) return std::string("stored value is wrong after ") + (accepted ? "accepting" : "refusing");
        return accepted ? std::string() : error;
    };
}

// The literal picks the type used for comparing: 0.0f gives float, 0 gives int, true gives bool. A
// plain 0 on a float field would truncate what the getter returns, so write the literal in the
// field's own type. The value's spelling also becomes part of the case name.
#define CASE(Config, Field, value, error) \
    SetterCase { #Config "_" #Field "_" #value, trySet<Config, decltype(value)>(&Config::set##Field, &Config::get##Field, value), error }

// Offsets of 0.0001 are far larger than the float spacing near 1, so 1.0001f really lies above the
// limit and does not round onto it.
std::vector<SetterCase> setterCases() {
    const std::string score = "Score threshold must be between 0 and 1.";
    const std::string confidence = "Confidence threshold must be between 0 and 1.";
    const std::string iou = "IoU threshold must be between 0 and 1.";
    const std::string maxDetections = "Maximum detections must be positive.";
    const std::string maxKeypoints = "Maximum keypoints must be positive.";
    // FastSAM has one text for its three thresholds, because the setters judge the configuration
    // as a whole instead of the single field.
    const std::string fastSam = "Invalid FastSAM parser configuration.";
    return {
        // [0, 1] accepts both ends and refuses just outside them and NaN.
        CASE(HRNetParserConfig, ScoreThreshold, 0.0f, ""),
        CASE(HRNetParserConfig, ScoreThreshold, 1.0f, ""),
        CASE(HRNetParserConfig, ScoreThreshold, -0.0001f, score),
        CASE(HRNetParserConfig, ScoreThreshold, 1.0001f, score),
        CASE(HRNetParserConfig, ScoreThreshold, kNaN, score),
        CASE(SuperAnimalParserConfig, ScoreThreshold, kNaN, score),
        CASE(SuperAnimalParserConfig, ScoreThreshold, 0.25f, ""),
        CASE(MLSDParserConfig, ScoreThreshold, 1.5f, score),
        CASE(MLSDParserConfig, TopK, 0, "Top K must be positive."),
        CASE(MLSDParserConfig, TopK, 1, ""),
        // >= 0 on a float: zero and infinity pass, NaN and negatives do not.
        CASE(MLSDParserConfig, DistanceThreshold, 0.0f, ""),
        CASE(MLSDParserConfig, DistanceThreshold, kInf, ""),
        CASE(MLSDParserConfig, DistanceThreshold, kNaN, "Distance threshold must be nonnegative."),
        CASE(MLSDParserConfig, DistanceThreshold, -1.0f, "Distance threshold must be nonnegative."),
        CASE(MPPalmDetectionParserConfig, ConfidenceThreshold, kNaN, confidence),
        CASE(MPPalmDetectionParserConfig, IouThreshold, 2.0f, iou),
        CASE(MPPalmDetectionParserConfig, MaxDetections, 0, maxDetections),
        CASE(MPPalmDetectionParserConfig, MaxDetections, 1, ""),
        CASE(PPTextDetectionParserConfig, ConfidenceThreshold, -1.0f, confidence),
        CASE(PPTextDetectionParserConfig, MaskThreshold, kNaN, "Mask threshold must be between 0 and 1."),
        CASE(PPTextDetectionParserConfig, MaskThreshold, 1.0f, ""),
        CASE(PPTextDetectionParserConfig, MaxDetections, 0, maxDetections),
        CASE(RFDETRParserConfig, ConfidenceThreshold, 1.0001f, confidence),
        CASE(RFDETRParserConfig, MaxDetections, 0, maxDetections),
        CASE(RFDETRParserConfig, MaxDetections, -5, maxDetections),
        CASE(RFDETRParserConfig, MaskConfidence, kNaN, "Mask confidence must be between 0 and 1."),
        CASE(SCRFDParserConfig, ConfidenceThreshold, 0.0f, ""),
        CASE(SCRFDParserConfig, IouThreshold, kNaN, iou),
        CASE(SCRFDParserConfig, MaxDetections, 0, maxDetections),
        CASE(YuNetParserConfig, ConfidenceThreshold, kNaN, confidence),
        CASE(YuNetParserConfig, IouThreshold, -0.0001f, iou),
        // YuNet never looks at its detection limit: zero and negative values are stored.
        CASE(YuNetParserConfig, MaxDetections, 0, ""),
        CASE(YuNetParserConfig, MaxDetections, -7, ""),
        CASE(XFeatMonoParserConfig, MaxKeypoints, 0, maxKeypoints),
        CASE(XFeatMonoParserConfig, MaxKeypoints, 1, ""),
        CASE(XFeatStereoParserConfig, MaxKeypoints, -1, maxKeypoints),
        CASE(FastSAMParserConfig, ConfidenceThreshold, 0.7f, ""),
        CASE(FastSAMParserConfig, ConfidenceThreshold, kNaN, fastSam),
        CASE(FastSAMParserConfig, IouThreshold, 1.5f, fastSam),
        CASE(FastSAMParserConfig, MaskConfidence, -0.5f, fastSam),
        CASE(MapOutputParserConfig, MinMaxScaling, true, ""),
        CASE(ClassificationSequenceParserConfig, RemoveDuplicates, true, ""),
        CASE(ClassificationSequenceParserConfig, ConcatenateClasses, true, ""),
    };
}

#undef CASE

class ConfigSetters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(ConfigSetters, RefuseWhatWouldNotValidateAndKeepTheOldValue) {
    const auto& c = GetParam();
    EXPECT_EQ(c.run(), c.expectedError);
}

// Makes a row name acceptable to GoogleTest by replacing what is neither letter nor digit, so
// "-0.0001f" becomes "_0_0001f".
std::string caseName(const std::string& raw) {
    std::string name;
    // The cast is needed because isalnum is undefined for a negative char.
    for(char ch : raw) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

// Replacing characters can make two names equal, so the row index is appended to keep them unique.
// The third row becomes HRNetParserConfig_ScoreThreshold__0_0001f_2.
INSTANTIATE_TEST_SUITE_P(Beta, ConfigSetters, ::testing::ValuesIn(setterCases()), [](const auto& info) { return caseName(info.param.name) + "_" + std::to_string(info.index); });

TEST(ClassificationSequenceParserConfig, IgnoredIndexesStoredAsGiven) {
    ClassificationSequenceParserConfig config;
    config.setIgnoredIndexes({3, 3, 1});
    EXPECT_EQ(config.getIgnoredIndexes(), (std::vector<int>{3, 3, 1})) << "no sorting, no removal of duplicates";
    // One negative entry refuses the whole list; the valid 0 in front of it is not stored either.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setIgnoredIndexes({0, -1}); }), "Ignored indexes must be nonnegative.");
    EXPECT_EQ(config.getIgnoredIndexes(), (std::vector<int>{3, 3, 1})) << "a refused list keeps the old one";
    config.setIgnoredIndexes({});
    EXPECT_TRUE(config.getIgnoredIndexes().empty());

    // Forty 4-byte integers are 160 bytes, or A0. Lengths above 127 no longer fit the one-byte
    // form, so the length itself is written as 80 A0.
    std::vector<int> forty(40, 7);
    config.setIgnoredIndexes(forty);
    Sequence mirror;
    mirror.ignored.assign(40, 7);
    const Bytes metadata = metadataOf(config);
    EXPECT_EQ(hex(metadata), hex(mirrorBytes(mirror)));
    EXPECT_EQ(hex(Bytes(metadata.begin(), metadata.begin() + 5)), "B9 03 BC 80 A0") << "160 bytes of indexes";
}

TEST(FastSAMParserConfig, PromptNeedsItsData) {
    const std::string missing = "The selected FastSAM prompt is missing its required data.";
    FastSAMParserConfig config;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::POINT); }), missing);
    // Data first, prompt second is the order callers must keep, because setPrompt checks for the
    // data at the moment it is called. POINT needs both the coordinates and the label.
    config.setPoints(10, 20);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::POINT); }), missing) << "the label is still absent";
    // Two refused calls have left the prompt at its default.
    EXPECT_EQ(config.getPrompt(), FastSAMParserConfig::Prompt::EVERYTHING);
    config.setPointLabel(1);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::POINT); }), NoError);
    EXPECT_EQ(config.getPrompt(), FastSAMParserConfig::Prompt::POINT);

    // The point data already stored does not help here: a prompt needs the data of its own kind.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::BBOX); }), missing);
    config.setBoundingBox({0, 0, 100, 300});
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::BBOX); }), NoError);
    // EVERYTHING needs no data, so returning to it from BBOX succeeds.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPrompt(FastSAMParserConfig::Prompt::EVERYTHING); }), NoError);
}

TEST(FastSAMParserConfig, PointLabelAndBoundingBoxChecks) {
    const std::string label = "FastSAM point label must be 0 or 1.";
    const std::string box = "FastSAM bounding box must have ordered coordinates and positive x2/y2 values.";
    FastSAMParserConfig config;
    for(int refused : {2, -1}) {
        EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPointLabel(refused); }), label) << refused;
        EXPECT_FALSE(config.getPointLabel()) << "the label stays absent";
    }
    // Zero is a real label and must differ from an absent one; an empty optional does not compare
    // equal to 0, so this also proves presence.
    config.setPointLabel(0);
    EXPECT_EQ(config.getPointLabel(), 0);

    // Equal bounds count as unordered: in {5, 0, 5, 10} x2 is positive, so the order rule alone
    // refuses it. The last row shows that x1 and y1 may be negative.
    const struct {
        std::array<int, 4> box;
        bool accepted;
        const char* why;
    } boxes[] = {
        {{0, 0, 0, 10}, false, "x2 not positive"},
        {{0, 0, 10, 0}, false, "y2 not positive"},
        {{5, 0, 5, 10}, false, "x1 not below x2"},
        {{0, 7, 10, 7}, false, "y1 not below y2"},
        {{-3, -3, 1, 1}, true, "only x2 and y2 must be positive"},
    };
    for(const auto& c : boxes) {
        // A box accepted by an earlier row would still be present in a shared object and spoil the
        // has_value check.
        FastSAMParserConfig fresh;
        EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.setBoundingBox(c.box); }), c.accepted ? NoError : box) << c.why;
        EXPECT_EQ(fresh.getBoundingBox().has_value(), c.accepted) << c.why;
    }
}

TEST(FastSAMParserConfig, PresentOptionalsEncodeAsTheDeviceReadsThem) {
    FastSAMParserConfig config;
    config.setPoints(1, -2);
    config.setPointLabel(1);
    config.setBoundingBox({0, 0, 100, 300});
    FastSAM mirror;
    mirror.points = std::make_pair(1, -2);
    mirror.pointLabel = 1;
    mirror.box = std::array<std::int32_t, 4>{0, 0, 100, 300};
    const Bytes metadata = metadataOf(config);
    EXPECT_EQ(hex(metadata), hex(mirrorBytes(mirror)));
    // Read in three parts: BA 02 01 FE is the pair 1, -2; 01 is the label; BC 10 opens 16 raw
    // bytes for the box. Inside the box 300 takes four bytes, 2C 01 00 00, without a prefix. That
    // makes 4 + 1 + 18 = 23 bytes, the length cut off below.
    const std::string expectedTail = "BA 02 01 FE 01 BC 10 00 00 00 00 00 00 00 00 64 00 00 00 2C 01 00 00";
    EXPECT_EQ(hex(Bytes(metadata.end() - 23, metadata.end())), expectedTail);
}

TEST(FastSAMParserConfig, ReceivedInvalidConfigurationRefusesEverySetter) {
    // The device sent an IoU threshold of 2: read as sent, refused by validate, and every checked
    // setter now fails with its own text and changes nothing.
    FastSAM sent;
    // Goes in through the mirror because setIouThreshold would refuse 2; reading from the link
    // stores the value without validating it.
    sent.iou = 2.0f;
    FastSAMParserConfig config;
    utility::deserializeNop(mirrorBytes(sent), config);
    EXPECT_EQ(config.getIouThreshold(), 2.0f);
    EXPECT_FALSE(config.validate());
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setConfidenceThreshold(0.7f); }), "Invalid FastSAM parser configuration.");
    EXPECT_EQ(config.getConfidenceThreshold(), 0.5f);
    // 1 is a valid label by itself. The call fails because of the stored IoU threshold, yet the
    // text is the label's own.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setPointLabel(1); }), "FastSAM point label must be 0 or 1.");
    EXPECT_FALSE(config.getPointLabel());
    config.setPoints(3, 4);  // stored without a check
    EXPECT_EQ(config.getPoints(), std::make_pair(3, 4));

    // A prompt number that names no prompt never validates.
    FastSAM unknownPrompt;
    // The prompt travels as a plain integer, so a number outside the enumeration can arrive and
    // must be caught by validate.
    unknownPrompt.prompt = 7;
    FastSAMParserConfig other;
    utility::deserializeNop(mirrorBytes(unknownPrompt), other);
    EXPECT_FALSE(other.validate());
}

// Uses the YuNet limit because its setter takes any integer. 100 fits one byte; 128 is past 127
// and needs 85 with two bytes; -100 is below -64 and needs 84 with 9C (256 - 100 = 156); 70000 is
// 0x11170 and needs 86 with four bytes.
TEST(ParserConfigs, IntegerWidths) {
    const struct {
        int value;
        const char* bytes;
    } cases[] = {{100, "64"}, {0, "00"}, {128, "85 80 00"}, {-100, "84 9C"}, {70000, "86 70 11 01 00"}};
    for(const auto& c : cases) {
        YuNetParserConfig config;
        config.setMaxDetections(c.value);
        const Bytes metadata = metadataOf(config);
        EXPECT_EQ(hex(metadata), hex(mirrorBytes(FloatFloatInt{0.8f, 0.3f, c.value}))) << c.value;
        const std::string all = hex(metadata);
        // The limit is the last member, so its bytes end the text. The cut is as long as the
        // expected string, counted in characters and not in bytes.
        EXPECT_EQ(all.substr(all.size() - std::string(c.bytes).size()), c.bytes) << c.value;
    }
}

}  // namespace
}  // namespace zel
