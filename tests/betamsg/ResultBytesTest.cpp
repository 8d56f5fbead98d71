// Link bytes of the six beta result messages. Each case is checked twice: against the byte vector
// the device reads, and against libnop's own serializer run on a mirror structure in link order.
#include <gtest/gtest.h>

#include <functional>

#include "BetaTestSupport.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"

namespace zel {
namespace {

using namespace test;
using Optional = nop::Optional<ImgTransformation>;

// Members 1 to 5, flat, as every result message starts.
#define MIRROR_HEADER                         \
    std::int64_t sequenceNum = 0;             \
    MirrorStamp ts;                           \
    MirrorStamp tsDevice;                     \
    nop::Optional<MirrorStamp> tsSystem;      \
    Optional transformation

// Builds the same content twice for each BytesCase, once as a beta message encoded by metadataOf()
// and once as a mirror structure encoded by mirrorBytes(), compares the two and then matches fixed
// bytes. Every result mirror starts with the five header members and adds its payload, so a new
// message member must be added to both the mirror and its NOP_STRUCTURE list. The total shows in
// the second byte: 07 with two payload members, 06 with one. Two plain tests then cover the
// transformation member and the reuse of an output buffer.
struct MirrorClassifications {
    MIRROR_HEADER;
    std::vector<std::string> classes;
    std::vector<float> scores;
    NOP_STRUCTURE(MirrorClassifications, sequenceNum, ts, tsDevice, tsSystem, transformation, classes, scores);
};

// A structure around a single float, not a bare float, so one prediction takes seven bytes: B9 01,
// then 88 and four value bytes.
struct MirrorPrediction {
    float prediction = 0.0f;
    NOP_STRUCTURE(MirrorPrediction, prediction);
};

struct MirrorPredictions {
    MIRROR_HEADER;
    std::vector<MirrorPrediction> predictions;
    NOP_STRUCTURE(MirrorPredictions, sequenceNum, ts, tsDevice, tsSystem, transformation, predictions);
};

// Width and height are the whole payload here; the map's values are not part of the metadata.
struct MirrorMap2D {
    MIRROR_HEADER;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    NOP_STRUCTURE(MirrorMap2D, sequenceNum, ts, tsDevice, tsSystem, transformation, width, height);
};

struct MirrorCluster {
    // Signed, unlike a keypoint's label, so negative labels are possible and 200 is written with
    // the signed prefix 85.
    std::int32_t label = 0;
    std::vector<MirrorPoint> points;
    NOP_STRUCTURE(MirrorCluster, label, points);
};

struct MirrorClusters {
    MIRROR_HEADER;
    std::vector<MirrorCluster> clusters;
    NOP_STRUCTURE(MirrorClusters, sequenceNum, ts, tsDevice, tsSystem, transformation, clusters);
};

// Three bare coordinates without the two flags MirrorPoint has, so it opens with B9 03 and not B9
// 04.
struct MirrorXyz {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    NOP_STRUCTURE(MirrorXyz, x, y, z);
};

struct MirrorKeypoint {
    MirrorXyz imageCoordinates;
    // The default -1 must equal the one in Keypoint, since a point given no confidence still sends
    // it, as 88 00 00 80 BF.
    float confidence = -1.0f;
    // Unsigned, so 300 is written 81 2C 01; a signed field would give 85 2C 01 and no longer
    // match.
    std::uint32_t label = 0;
    std::string labelName;
    NOP_STRUCTURE(MirrorKeypoint, imageCoordinates, confidence, label, labelName);
};

// Points and edges travel in a structure of their own, which counts as one member of the message.
// An empty message therefore ends in B9 02 BA 00 BA 00.
struct MirrorKeypointList {
    std::vector<MirrorKeypoint> keypoints;
    // An array of integers is libnop binary: 0xBC, byte length, raw little-endian values.
    std::vector<std::array<std::uint32_t, 2>> edges;
    NOP_STRUCTURE(MirrorKeypointList, keypoints, edges);
};

struct MirrorKeypoints {
    MIRROR_HEADER;
    MirrorKeypointList list;
    NOP_STRUCTURE(MirrorKeypoints, sequenceNum, ts, tsDevice, tsSystem, transformation, list);
};

struct MirrorLine {
    MirrorPoint start;
    MirrorPoint end;
    // Defaults to 0, not to -1 as a keypoint's confidence does.
    float confidence = 0.0f;
    NOP_STRUCTURE(MirrorLine, start, end, confidence);
};

struct MirrorLines {
    MIRROR_HEADER;
    std::vector<MirrorLine> lines;
    NOP_STRUCTURE(MirrorLines, sequenceNum, ts, tsDevice, tsSystem, transformation, lines);
};

#undef MIRROR_HEADER

struct BytesCase {
    const char* name;
    // Builders instead of finished bytes, so messages are created and serialized while the test
    // runs and not when the table is registered.
    std::function<Bytes()> ours;
    std::function<Bytes()> mirror;
    // Uppercase hex pairs separated by single spaces. The test compares this as text, so another
    // spelling of the same bytes would fail.
    std::string expected;
    // Whether `expected` is the whole metadata, its end, or a run inside it (the start of a long list).
    enum class Match { Whole, Tail, Contains } match = Match::Whole;
};

// Makes GoogleTest print the row's name in a failure instead of the object's raw bytes.
void PrintTo(const BytesCase& c, std::ostream* os) {
    *os << c.name;
}

// Returns everything when fewer bytes exist than asked for. A message that is too short then fails
// the comparison instead of moving the iterator before the start.
Bytes tail(const Bytes& bytes, std::size_t count) {
    return count > bytes.size() ? bytes : Bytes(bytes.end() - static_cast<std::ptrdiff_t>(count), bytes.end());
}

// Leaves confidence, label and name at the message's own defaults; the mirrors state them as -1, 0
// and an empty string, so the rows check those defaults too.
Keypoint keypointAt(float x, float y, float z = 0.0f) {
    Keypoint k;
    k.imageCoordinates = Point3f(x, y, z);
    return k;
}

std::vector<BytesCase> cases() {
    return {
        {"ClassificationsCat",
         [] {
             beta::Classifications m;
             m.sequenceNum = 1;
             // One string gives BA 01 for the count, BD 03 for the length, then 63 61 74 for the
             // letters.
             m.classes = {"cat"};
             m.scores = {0.5f};
             return metadataOf(m);
         },
         [] {
             MirrorClassifications m;
             m.sequenceNum = 1;
             m.classes = {"cat"};
             m.scores = {0.5f};
             return mirrorBytes(m);
         },
         "B9 07 01 B9 02 00 00 B9 02 00 00 BE BE BA 01 BD 03 63 61 74 BA 01 88 00 00 00 3F"},
        {"ClassificationsEmpty", [] { return metadataOf(beta::Classifications()); }, [] { return mirrorBytes(MirrorClassifications()); },
         "B9 07 00 B9 02 00 00 B9 02 00 00 BE BE BA 00 BA 00"},
        {"ClassificationsSequence300",
         [] {
             beta::Classifications m;
             // Too large for the one-byte form, so 300 (0x012C) becomes 85 2C 01 and the rest of
             // the header moves two bytes along.
             m.sequenceNum = 300;
             return metadataOf(m);
         },
         [] {
             MirrorClassifications m;
             m.sequenceNum = 300;
             return mirrorBytes(m);
         },
         "B9 07 85 2C 01 B9 02 00 00 B9 02 00 00 BE BE BA 00 BA 00"},
        {"PredictionsOne",
         [] {
             beta::Predictions m;
             m.sequenceNum = 5;
             // Four different numbers, so swapping the two stamps, or seconds and nanoseconds,
             // would change the bytes.
             m.ts = {1, 2};
             m.tsDevice = {3, 4};
             m.predictions = {0.5f};
             return metadataOf(m);
         },
         [] {
             MirrorPredictions m;
             m.sequenceNum = 5;
             m.ts = {1, 2};
             m.tsDevice = {3, 4};
             m.predictions = {{0.5f}};
             return mirrorBytes(m);
         },
         "B9 06 05 B9 02 01 02 B9 02 03 04 BE BE BA 01 B9 01 88 00 00 00 3F"},
        {"PredictionsSequenceMinusOneWithSystemTime",
         [] {
             beta::Predictions m;
             m.sequenceNum = -1;
             // A present stamp writes B9 02 07 08 where an absent one writes BE. The sequence
             // number -1 is the single byte FF.
             m.tsSystem = Timestamp{7, 8};
             return metadataOf(m);
         },
         [] {
             MirrorPredictions m;
             m.sequenceNum = -1;
             m.tsSystem = MirrorStamp{7, 8};
             return mirrorBytes(m);
         },
         "B9 06 FF B9 02 00 00 B9 02 00 00 B9 02 07 08 BE BA 00"},
        {"Predictions200",
         [] {
             beta::Predictions m;
             // 200 is above 127, so the count becomes 80 C8. The fixed bytes cover the count and
             // the first element; the mirror comparison covers the other 199.
             m.predictions.assign(200, beta::Prediction(1.0f));
             return metadataOf(m);
         },
         [] {
             MirrorPredictions m;
             m.predictions.assign(200, MirrorPrediction{1.0f});
             return mirrorBytes(m);
         },
         "BE BE BA 80 C8 B9 01 88 00 00 80 3F", BytesCase::Match::Contains},
        {"Map2DTwoByOne",
         [] { return metadataOf(beta::Map2D({1.5f, 2.5f}, 2, 1)); },
         [] {
             // The dimensions are all the mirror needs: 1.5 and 2.5 leave no trace, and the
             // metadata ends with 02 01.
             MirrorMap2D m;
             m.width = 2;
             m.height = 1;
             return mirrorBytes(m);
         },
         "B9 07 00 B9 02 00 00 B9 02 00 00 BE BE 02 01"},
        {"ClustersEmpty", [] { return metadataOf(beta::Clusters()); }, [] { return mirrorBytes(MirrorClusters()); },
         "B9 06 00 B9 02 00 00 B9 02 00 00 BE BE BA 00"},
        {"ClusterLabel3OnePoint",
         [] {
             beta::Clusters m;
             m.clusters = {{3, {Point2f(0.5f, 0.25f, true)}}};
             return metadataOf(m);
         },
         [] {
             MirrorClusters m;
             // Both flags are true although the message passed just one: giving Point2f its third
             // argument also marks it as having a normalized setting. They are the final 01 01.
             m.clusters = {{3, {{0.5f, 0.25f, true, true}}}};
             return mirrorBytes(m);
         },
         "BA 01 B9 02 03 BA 01 B9 04 88 00 00 00 3F 88 00 00 80 3E 01 01", BytesCase::Match::Tail},
        {"ClusterLabels",
         [] {
             beta::Clusters m;
             // Three label widths: -1 fits one byte (FF), 200 needs 85 C8 00, and -100 needs 84
             // 9C. Each empty point list adds BA 00.
             m.clusters = {{-1, {}}, {200, {}}, {-100, {}}};
             return metadataOf(m);
         },
         [] {
             MirrorClusters m;
             m.clusters = {{-1, {}}, {200, {}}, {-100, {}}};
             return mirrorBytes(m);
         },
         "BA 03 B9 02 FF BA 00 B9 02 85 C8 00 BA 00 B9 02 84 9C BA 00", BytesCase::Match::Tail},
        {"Clusters128",
         [] {
             beta::Clusters m;
             // In BA 80 80 the first 80 is the prefix for an unsigned byte and the second is the
             // count, 128.
             m.clusters.resize(128);
             return metadataOf(m);
         },
         [] {
             MirrorClusters m;
             m.clusters.resize(128);
             return mirrorBytes(m);
         },
         "BE BE BA 80 80 B9 02 00 BA 00", BytesCase::Match::Contains},
        {"KeypointsEmpty", [] { return metadataOf(beta::Keypoints()); }, [] { return mirrorBytes(MirrorKeypoints()); },
         "B9 06 00 B9 02 00 00 B9 02 00 00 BE BE B9 02 BA 00 BA 00"},
        {"KeypointOneNoEdges",
         [] {
             beta::Keypoints m;
             m.setKeypoints({keypointAt(0.5f, 0.25f)});
             return metadataOf(m);
         },
         [] {
             MirrorKeypoints m;
             // The -1, 0 and empty name are the defaults keypointAt() left in place; on the link
             // they are 88 00 00 80 BF, 00 and BD 00.
             m.list.keypoints = {{{0.5f, 0.25f, 0.0f}, -1.0f, 0, ""}};
             return mirrorBytes(m);
         },
         "B9 02 BA 01 B9 04 B9 03 88 00 00 00 3F 88 00 00 80 3E 88 00 00 00 00 88 00 00 80 BF 00 BD 00 BA 00", BytesCase::Match::Tail},
        {"KeypointLabel300NamedWithEdge",
         [] {
             beta::Keypoints m;
             auto a = keypointAt(0.0f, 0.0f);
             a.confidence = 0.5f;
             a.label = 300;
             a.labelName = "nose";
             // The edge refers to the second point, so both points must be in the same call. It is
             // written as BC 08 and two raw four-byte integers, with no prefix per index.
             m.setKeypoints({a, keypointAt(1.0f, 1.0f)}, {{0, 1}});
             return metadataOf(m);
         },
         [] {
             MirrorKeypoints m;
             m.list.keypoints = {{{0.0f, 0.0f, 0.0f}, 0.5f, 300, "nose"}, {{1.0f, 1.0f, 0.0f}, -1.0f, 0, ""}};
             m.list.edges = {{0, 1}};
             return mirrorBytes(m);
         },
         "88 00 00 00 3F 81 2C 01 BD 04 6E 6F 73 65 B9 04 B9 03 88 00 00 80 3F 88 00 00 80 3F 88 00 00 00 00 88 00 00 80 BF 00 BD 00 "
         "BA 01 BC 08 00 00 00 00 01 00 00 00",
         BytesCase::Match::Tail},
        {"LinesEmpty", [] { return metadataOf(beta::Lines()); }, [] { return mirrorBytes(MirrorLines()); },
         "B9 06 00 B9 02 00 00 B9 02 00 00 BE BE BA 00"},
        {"LineOneSegment",
         [] {
             beta::Lines m;
             // Start and end differ in x, so exchanging the two points would show as 80 3E and 40
             // 3F trading places.
             m.lines = {{Point2f(0.25f, 0.5f, true), Point2f(0.75f, 0.5f, true), 0.5f}};
             return metadataOf(m);
         },
         [] {
             MirrorLines m;
             m.lines = {{{0.25f, 0.5f, true, true}, {0.75f, 0.5f, true, true}, 0.5f}};
             return mirrorBytes(m);
         },
         "BA 01 B9 03 B9 04 88 00 00 80 3E 88 00 00 00 3F 01 01 B9 04 88 00 00 40 3F 88 00 00 00 3F 01 01 88 00 00 00 3F", BytesCase::Match::Tail},
        {"Lines127",
         [] {
             beta::Lines m;
             // The largest count that fits one byte: BA 7F. Together with the next row, where 128
             // gives BA 80 80, it fixes where the longer form begins.
             m.lines.resize(127);
             return metadataOf(m);
         },
         [] {
             MirrorLines m;
             m.lines.resize(127);
             return mirrorBytes(m);
         },
         "BE BE BA 7F B9 03", BytesCase::Match::Contains},
        {"Lines128",
         [] {
             beta::Lines m;
             m.lines.resize(128);
             return metadataOf(m);
         },
         [] {
             MirrorLines m;
             m.lines.resize(128);
             return mirrorBytes(m);
         },
         "BE BE BA 80 80 B9 03", BytesCase::Match::Contains},
    };
}

class ResultBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ResultBytes, MatchTheDeviceBytesAndLibnopOnAMirror) {
    const auto& c = GetParam();
    const Bytes ours = c.ours();
    // Checked for every match kind, so rows that fix only a tail or a run still have all their
    // bytes compared once.
    EXPECT_EQ(hex(ours), hex(c.mirror())) << "libnop on the mirror structure";
    // Parsed back into bytes only to learn how many to cut from the end for a Tail row.
    const Bytes expected = bytes(c.expected);
    switch(c.match) {
        case BytesCase::Match::Whole:
            EXPECT_EQ(hex(ours), c.expected);
            break;
        case BytesCase::Match::Tail:
            EXPECT_EQ(hex(tail(ours, expected.size())), c.expected);
            break;
        case BytesCase::Match::Contains:
            // Bytes are two digits with a space between them, so the text can match only at byte
            // boundaries and never halfway through one.
            EXPECT_NE(hex(ours).find(c.expected), std::string::npos) << hex(ours);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Beta, ResultBytes, ::testing::ValuesIn(cases()), [](const auto& info) { return std::string(info.param.name); });

// Member 5 present: the transformation's twelve members, exactly as libnop writes the structure.
TEST(ResultBytes, TransformationIsMemberFive) {
    ImgTransformation t = imageOf(640, 480);
    // Moves the transformation away from its initial state, so the comparison covers a step that
    // was really applied.
    t.addScale(0.5f, 0.5f);
    beta::Lines ours;
    ours.setTransformation(t);
    MirrorLines mirror;
    // The mirror holds the library's own ImgTransformation, so this test fixes the member's place
    // and framing within the message.
    mirror.transformation = t;
    const Bytes metadata = metadataOf(ours);
    EXPECT_EQ(hex(metadata), hex(mirrorBytes(mirror)));
    // Stops before the indexed reads below. The header takes 3 bytes for the structure and
    // sequence number and 4 for each of two stamps, so the system stamp is at 11 and the
    // transformation starts at 12; 0C is its member count, 12.
    ASSERT_GT(metadata.size(), 14u);
    EXPECT_EQ(metadata[11], 0xBE) << "system timestamp absent";
    EXPECT_EQ(metadata[12], 0xB9);
    EXPECT_EQ(metadata[13], 0x0C);
}

TEST(ResultBytes, SerializeReplacesEarlierContentAndWritesTheDatatype) {
    struct Kind {
        std::function<std::unique_ptr<Buffer>()> make;
        DatatypeEnum datatype;
        // Written out beside the enumerator, so a change in the enumeration's numbering is caught
        // even though the enumerator still matches.
        int number;
    };
    const std::vector<Kind> kinds = {
        {[] { return std::make_unique<beta::Classifications>(); }, DatatypeEnum::Classifications, 55},
        {[] { return std::make_unique<beta::Keypoints>(); }, DatatypeEnum::Keypoints, 56},
        {[] { return std::make_unique<beta::Clusters>(); }, DatatypeEnum::Clusters, 57},
        {[] { return std::make_unique<beta::Map2D>(); }, DatatypeEnum::Map2D, 58},
        {[] { return std::make_unique<beta::Lines>(); }, DatatypeEnum::Lines, 59},
        {[] { return std::make_unique<beta::Predictions>(); }, DatatypeEnum::Predictions, 60},
    };
    for(const auto& kind : kinds) {
        const auto message = kind.make();
        // Longer than an empty message, which takes 17 bytes for Classifications, so leftovers
        // would show whether serialize appended or merely overwrote the front.
        Bytes metadata(100, 0xEE);
        DatatypeEnum datatype = DatatypeEnum::ADatatype;
        message->serialize(metadata, datatype);
        EXPECT_EQ(datatype, kind.datatype);
        EXPECT_EQ(static_cast<int>(message->getDatatype()), kind.number);
        // metadataOf() starts from an empty vector, so equality proves that the old content had no
        // influence.
        EXPECT_EQ(metadata, metadataOf(*message)) << kind.number;
        ASSERT_FALSE(metadata.empty());
        EXPECT_EQ(metadata[0], 0xB9);
        EXPECT_TRUE(isDatatypeSubclassOf(DatatypeEnum::Buffer, kind.datatype));
    }
}

}  // namespace
}  // namespace zel
