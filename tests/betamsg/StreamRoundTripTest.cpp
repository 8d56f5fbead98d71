// Beta messages through the stream packet codec: every kind round-trips, every truncated metadata is
// refused, a packet's values never make a reader go past the payload, and a map's payload that
// another message holds is never changed under it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "BetaTestSupport.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"
#include "zelvio/pipeline/datatype/PPTextDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/datatype/RFDETRParserConfig.hpp"
#include "zelvio/pipeline/datatype/SCRFDParserConfig.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"
#include "zelvio/pipeline/datatype/YuNetParserConfig.hpp"
#include "zelvio/utility/SharedMemory.hpp"

namespace zel {
namespace {

using namespace test;
using namespace beta;

// Gives the result messages non-default header values: seconds and nanoseconds that differ per
// stamp, a negative device time, and the system time, which is optional in the metadata. The
// configurations below are not stamped, so they travel without these.
void stamp(Buffer& m, std::int64_t sequence) {
    m.sequenceNum = sequence;
    m.ts = {12, 345};
    m.tsDevice = {-6, -7};
    m.tsSystem = Timestamp{1700000000, 5};
}

// One row of the parameterised suite. make builds a new message on each call, so a test can call
// it repeatedly without sharing state between calls. payload holds the bytes that travel beside
// the metadata and stays empty for kinds that are metadata only.
struct Kind {
    const char* name;
    std::function<std::shared_ptr<Buffer>()> make;
    Bytes payload;
};

// gtest finds this overload through the namespace of Kind and prints the name in failure reports
// instead of a dump of the object's bytes.
void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.name;
}

// Turns an editing function into a factory. T has to be named by the caller, while Edit is deduced
// from the lambda, whose auto& parameter then becomes a T&.
template <typename T, typename Edit>
std::function<std::shared_ptr<Buffer>()> made(Edit edit) {
    // edit is captured by value because the returned function outlives this call; a reference
    // would dangle as soon as made returns.
    return [edit] {
        auto m = std::make_shared<T>();
        edit(*m);
        return m;
    };
}

// Crop of 300 x 200 at (10, 20), then half size: the resulting image is 150 x 100. This gives the
// messages a transformation with more than one step to carry.
ImgTransformation someImage() {
    ImgTransformation t = imageOf(640, 480);
    t.addCrop(10, 20, 300, 200).addScale(0.5f, 0.5f);
    return t;
}

std::vector<Kind> kinds() {
    return {
        {"Classifications", made<Classifications>([](auto& m) {
             // 300 does not fit in one byte, so the sequence number needs a wider encoding than
             // the small ones used further down.
             stamp(m, 300);
             m.setTransformation(someImage());
             // The empty name in the middle has to keep its place, otherwise the scores would no
             // longer line up with the classes.
             m.classes = {"cat", "", "a longer class name"};
             m.scores = {0.75f, 0.2f, 0.05f};
         }),
         {}},
        {"Keypoints", made<Keypoints>([](auto& m) {
             stamp(m, -1);
             Keypoint a;
             a.imageCoordinates = Point3f(0.5f, 0.25f, 1.0f);
             // 70000 is beyond 16 bits, so a label narrowed on the way would come back as a
             // different number.
             a.label = 70000;
             a.labelName = "wrist";
             Keypoint b;
             b.imageCoordinates = Point3f(0.1f, 0.9f, 0.0f);
             // b keeps its default label and name, so set and unset fields travel in one list. The
             // two edges join the same pair in opposite directions, and both their order and their
             // direction have to survive.
             m.setKeypoints({a, b}, {{0, 1}, {1, 0}});
         }),
         {}},
        {"Clusters", made<Clusters>([](auto& m) {
             stamp(m, 1);
             m.setTransformation(someImage());
             // Covers a negative label, a cluster with no points, and an unmarked point next to
             // one marked as normalised. The marking belongs to the point and has to be carried
             // with it.
             m.clusters = {{-100, {Point2f(1.0f, 2.0f), Point2f(0.5f, 0.5f, true)}}, {200, {}}};
         }),
         {}},
        {"Map2D", made<Map2D>([](auto& m) {
             stamp(m, 2);
             // The six values travel as the payload, not in the metadata, so they are repeated as
             // floatBytes below. Change both together, and keep the count equal to 3 * 2, or
             // setMap throws.
             m.setMap({1.0f, -2.5f, 3.25f, 0.0f, 5.0f, 6.0f}, 3, 2);
         }),
         floatBytes({1.0f, -2.5f, 3.25f, 0.0f, 5.0f, 6.0f})},
        {"Lines", made<Lines>([](auto& m) {
             stamp(m, 3);
             // The two ends are marked differently on purpose: a marking stored once per line
             // could not reproduce both.
             m.lines = {{Point2f(0.25f, 0.5f, true), Point2f(7.0f, 8.0f, false), 0.5f}};
         }),
         {}},
        {"Predictions", made<Predictions>([](auto& m) {
             stamp(m, 4);
             m.predictions = {0.5f, -1.25f, 1e6f};
         }),
         {}},
        {"FastSAMParserConfig", made<FastSAMParserConfig>([](auto& m) {
             m.setPoints(1, -2);
             m.setPointLabel(1);
             m.setBoundingBox({0, 0, 100, 300});
             m.setPrompt(FastSAMParserConfig::Prompt::BBOX);
             m.setMaskConfidence(0.25f);
         }),
         {}},
        {"HRNetParserConfig", made<HRNetParserConfig>([](auto& m) { m.setScoreThreshold(0.75f); }), {}},
        {"MLSDParserConfig", made<MLSDParserConfig>([](auto& m) {
             m.setTopK(70000);
             m.setDistanceThreshold(1.5f);
         }),
         {}},
        {"MPPalmDetectionParserConfig", made<MPPalmDetectionParserConfig>([](auto& m) { m.setMaxDetections(128); }), {}},
        {"PPTextDetectionParserConfig", made<PPTextDetectionParserConfig>([](auto& m) { m.setMaskThreshold(0.5f); }), {}},
        {"RFDETRParserConfig", made<RFDETRParserConfig>([](auto& m) { m.setMaxDetections(3); }), {}},
        {"SCRFDParserConfig", made<SCRFDParserConfig>([](auto& m) { m.setIouThreshold(0.1f); }), {}},
        {"SuperAnimalParserConfig", made<SuperAnimalParserConfig>([](auto& m) { m.setScoreThreshold(0.0f); }), {}},
        {"YuNetParserConfig", made<YuNetParserConfig>([](auto& m) { m.setMaxDetections(-100); }), {}},
        {"ClassificationSequenceParserConfig", made<ClassificationSequenceParserConfig>([](auto& m) {
             m.setIgnoredIndexes({0, 5, 5});
             m.setConcatenateClasses(true);
         }),
         {}},
        {"MapOutputParserConfig", made<MapOutputParserConfig>([](auto& m) { m.setMinMaxScaling(true); }), {}},
        {"XFeatMonoParserConfig", made<XFeatMonoParserConfig>([](auto& m) { m.setMaxKeypoints(1); }), {}},
        {"XFeatStereoParserConfig", made<XFeatStereoParserConfig>([](auto& m) { m.setMaxKeypoints(100000); }), {}},
    };
}

class BetaRoundTrip : public ::testing::TestWithParam<Kind> {};

TEST_P(BetaRoundTrip, ThroughTheStreamParser) {
    const auto& kind = GetParam();
    const auto original = kind.make();
    // The payload is passed separately from the message, because packetOf lays out the whole
    // packet: metadata first, then whatever bytes the kind declares.
    const Bytes packet = packetOf(*original, kind.payload);
    std::shared_ptr<ADatatype> parsed;
    ASSERT_NO_THROW(parsed = StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->getDatatype(), original->getDatatype());
    // typeid looks at the dynamic type through the reference. A parser that returned a plain base
    // object with the right datatype value would pass the check above and fail here.
    EXPECT_EQ(typeid(*parsed), typeid(*original)) << "the class of the datatype is rebuilt";
    // Messages are compared by serializing both again, so a newly added serialized member is
    // covered without a comparison operator for each class. The hex text makes a difference
    // readable in the failure report.
    EXPECT_EQ(hex(StreamMessageParser::serializeMetadata(*parsed)), hex(StreamMessageParser::serializeMetadata(*original)));
    const auto data = parsed->data->getData();
    // For the kinds without a payload this checks that the parser delivers none, rather than
    // leaving trailing packet bytes in the message.
    EXPECT_EQ(Bytes(data.begin(), data.end()), kind.payload);
}

// The metadata cut short at every length: the pedantic reader refuses each one instead of reading on
// into the trailer behind it.
TEST_P(BetaRoundTrip, EveryTruncatedMetadataIsRefused) {
    const auto& kind = GetParam();
    const Bytes metadata = metadataOf(*kind.make());
    // Runs from no metadata at all up to one byte short of complete. The full length is left out
    // because that packet is valid and would parse.
    for(std::size_t length = 0; length < metadata.size(); ++length) {
        const Bytes cut(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(length));
        // Datatype and payload stay those of the complete message; only the metadata is shortened.
        const Bytes packet = packetOf(cut, kind.make()->getDatatype(), kind.payload);
        EXPECT_THROW(StreamMessageParser::parseMessage(packet.data(), packet.size()), std::runtime_error) << length << " of " << metadata.size() << " bytes";
    }
}

// The name becomes the suffix of the generated test name, so names in kinds() have to be unique
// and made of letters, digits and underscores. gtest rejects anything else when the suite is
// registered.
INSTANTIATE_TEST_SUITE_P(Beta, BetaRoundTrip, ::testing::ValuesIn(kinds()), [](const auto& info) { return std::string(info.param.name); });

TEST(BetaRoundTrip, WrongMemberCountIsRefused) {
    // A Lines structure of seven members, and a HRNet configuration of two.
    Bytes lines = metadataOf(Lines());
    // The second byte is the member count, as in the HRNet bytes below. The zero appended next
    // gives the claimed seventh member something to read, so the refusal comes from the count and
    // not from running out of data.
    lines[1] = 0x07;
    lines.push_back(0x00);
    const Bytes hrnet = bytes("B9 02 88 00 00 00 3F 88 00 00 00 3F");
    for(const Bytes& packet : {packetOf(lines, DatatypeEnum::Lines), packetOf(hrnet, DatatypeEnum::HRNetParserConfig)}) {
        EXPECT_THROW(StreamMessageParser::parseMessage(packet.data(), packet.size()), std::runtime_error);
    }
}

// Parsing and validation are separate steps: the out-of-range threshold is delivered exactly as
// sent, and a receiver learns of it only by calling validate().
TEST(BetaRoundTrip, ReceivedConfigurationIsNotValidatedOnArrival) {
    const Bytes packet = packetOf(bytes("B9 01 88 00 00 00 40"), DatatypeEnum::HRNetParserConfig);  // threshold 2.0
    auto config = std::dynamic_pointer_cast<HRNetParserConfig>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getScoreThreshold(), 2.0f);
    EXPECT_FALSE(config->validate()) << "the receiving node decides";
}

// ---- packets whose metadata and payload disagree -------------------------------------------

struct MirrorMap2D {
    // libnop writes a structure by position, without member names. The order and types here
    // therefore have to follow the metadata of Map2D exactly; after a change there, this mirror
    // would no longer parse as a map.
    std::int64_t sequenceNum = 0;
    MirrorStamp ts;
    MirrorStamp tsDevice;
    // Left empty by the test below, as is the transformation, so the packet carries no system time
    // and no image reference.
    nop::Optional<MirrorStamp> tsSystem;
    nop::Optional<ImgTransformation> transformation;
    // 64 bits wide, so that sizes such as 2^40 can be put into a packet that setMap would never
    // let a real map have.
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    NOP_STRUCTURE(MirrorMap2D, sequenceNum, ts, tsDevice, tsSystem, transformation, width, height);
};

TEST(BetaPackets, KeypointEdgesFromALinkAreNeverFollowedOutOfTheList) {
    Keypoints sent;
    Keypoint k;
    // Set without edges, so that the edge list is empty. It is the last member written, which puts
    // its length in the final metadata byte; the assertion below guards that assumption.
    sent.setKeypoints({k, k});
    Bytes metadata = metadataOf(sent);
    // Replace the empty edge list with one edge (0, 4000): never checked on arrival.
    ASSERT_EQ(metadata.back(), 0x00);
    // The list now announces one element, and the bytes inserted next supply it. Raising the
    // length alone would leave the metadata truncated, and the parser would refuse it before the
    // edge is ever looked at.
    metadata.back() = 0x01;
    // The last four bytes are 4000 in little-endian order (0x0FA0), while the list holds two
    // keypoints with valid indexes 0 and 1.
    const Bytes edge = bytes("BC 08 00 00 00 00 A0 0F 00 00");
    metadata.insert(metadata.end(), edge.begin(), edge.end());
    const Bytes packet = packetOf(metadata, DatatypeEnum::Keypoints);
    auto parsed = std::dynamic_pointer_cast<Keypoints>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
    ASSERT_TRUE(parsed);
    // The bad edge really arrived. Without this check the test would also pass if the parser had
    // dropped it, and the drawing code would go untested.
    ASSERT_EQ(parsed->getEdges().size(), 1u);
    const auto result = parsed->getVisualizationMessage();
    // The result is a variant: index 0 holds annotations, index 1 an image frame, which is what
    // the map tests expect.
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result)->annotations.at(0).points.size(), 1u) << "only the keypoint set; the edge is skipped";
}

TEST(BetaPackets, MapSizeLargerThanItsPayloadIsNeverDrawn) {
    const struct {
        // The sizes the metadata claims, and the number of floats the payload really carries. The
        // two are independent in a received packet.
        std::size_t width, height, payloadFloats;
        bool drawn;
        const char* why;
    } cases[] = {
        {4, 4, 2, false, "metadata promises 16 values, the payload holds 2"},
        {2, 2, 4, true, "exact"},
        {2, 1, 3, true, "more values than promised: all are coloured, the frame promises only its size"},
        {std::size_t(1) << 32, std::size_t(1) << 32, 0, false, "width x height wraps to 0"},
        {std::size_t(1) << 40, 0, 0, false, "no image frame is that wide"},
    };
    // The last two rows are the subtle ones. 2^32 * 2^32 is 2^64, which is 0 in 64 bits and so
    // equals the empty payload's count; 2^40 * 0 is 0 as well. Comparing the product with the
    // payload is not enough, so the sizes themselves have to be checked too.
    for(const auto& c : cases) {
        // The sizes come from the link: the metadata is written by libnop from a mirror.
        MirrorMap2D mirror;
        mirror.width = c.width;
        mirror.height = c.height;
        const Bytes packet = packetOf(mirrorBytes(mirror), DatatypeEnum::Map2D, floatBytes(std::vector<float>(c.payloadFloats, 2.0f)));
        auto map = std::dynamic_pointer_cast<Map2D>(StreamMessageParser::parseMessage(packet.data(), packet.size()));
        ASSERT_TRUE(map) << c.why;
        // getMap follows the payload and not the claimed size: the first row yields 2 values
        // although 4 * 4 = 16 were promised.
        EXPECT_EQ(map->getMap().size(), c.payloadFloats) << c.why;
        if(c.drawn) {
            const auto result = map->getVisualizationMessage();
            ASSERT_EQ(result.index(), 1u) << c.why;
            const auto& frame = *std::get<1>(result);
            // Whoever reads the frame goes through stride * height bytes, so the data has to hold
            // at least that many. More is allowed.
            EXPECT_GE(frame.getData().size(), std::size_t(frame.getStride()) * frame.getHeight()) << c.why;
            // Three colour bytes per value: the 2 x 1 map with 3 values gives 9 bytes, including
            // the value beyond its size.
            EXPECT_EQ(frame.getData().size(), 3 * c.payloadFloats) << c.why;
        } else {
            // Parsing accepted the packet, so this call is where the disagreement has to surface,
            // before any value is read.
            EXPECT_THROW(map->getVisualizationMessage(), std::runtime_error) << c.why;
        }
    }
}

// ---- payload memory shared with another message ---------------------------------------------

TEST(Map2DPayload, SetMapChecksTheSizeFirst) {
    Map2D map({1, 2, 3, 4, 5, 6}, 3, 2);
    // 4 * 2 = 8 places for 6 values. The map stays at 3 x 2, as checked further down.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { map.setMap(std::vector<float>{1, 2, 3, 4, 5, 6}, 4, 2); }), "Map2D: map size does not match width*height");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { map.setMap(std::vector<float>{}, std::size_t(1) << 32, std::size_t(1) << 32); }),
              "Map2D: map size does not match width*height")
        << "a product that wraps to 0 is no match for an empty map";
    // The constructor applies the same check with the same text: 3 * 1 places for 2 values.
    EXPECT_EQ(errorOf<std::runtime_error>([] { Map2D({1, 2}, 3, 1); }), "Map2D: map size does not match width*height");
    // Both refused calls left values, width and height alone. Writing any of them before the check
    // would leave a map whose size and payload disagree.
    EXPECT_EQ(map.getMap(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(map.getWidth(), 3u);
    EXPECT_EQ(map.getHeight(), 2u);
    // A default map is valid to read: no values and a width of 0, not an error.
    const Map2D empty;
    EXPECT_TRUE(empty.getMap().empty());
    EXPECT_EQ(empty.getWidth(), 0u);
}

TEST(Map2DPayload, SoleOwnerResizesItsMemoryInPlace) {
    Map2D map({1, 2}, 2, 1);
    // A raw pointer on purpose. Keeping a shared_ptr here would add a second owner, and the map
    // would no longer be the sole one this test is about.
    const Memory* memory = map.data.get();
    // Grows from 2 floats to 6, so the payload goes from 8 to 24 bytes inside the same Memory
    // object.
    map.setMap(std::vector<float>{9, 8, 7, 6, 5, 4}, 2, 3);
    EXPECT_EQ(map.data.get(), memory);
    EXPECT_EQ(map.getMap(), (std::vector<float>{9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(map.getData().size(), 24u);
}

TEST(Map2DPayload, ACopyKeepsItsValuesWhenTheOriginalChanges) {
    Map2D original({1, 2, 3, 4}, 2, 2);
    // transformTo throws for a map without a transformation, so one has to be set before the copy
    // can be made this way.
    original.setTransformation(imageOf(2, 2));
    const Map2D copy = original.transformTo(imageOf(4, 4));
    EXPECT_EQ(copy.data, original.data) << "a copy shares the payload until one of them is written";

    original.setMap(std::vector<float>{5}, 1, 1);
    EXPECT_EQ(original.getMap(), (std::vector<float>{5}));
    EXPECT_EQ(copy.getMap(), (std::vector<float>{1, 2, 3, 4}));
    // 2 * 2 * 4 = 16 bytes. Had the original rewritten the shared memory, the copy would still say
    // 2 x 2 over a payload of a single float.
    EXPECT_EQ(copy.getWidth() * copy.getHeight() * sizeof(float), copy.getData().size()) << "the copy's size still matches its payload";

    // original has moved to memory of its own by now, so again and copy are the two holders of the
    // first payload. This time the newer one writes.
    Map2D again = copy;
    again.setMap(std::vector<float>{7, 7}, 2, 1);
    EXPECT_EQ(copy.getMap(), (std::vector<float>{1, 2, 3, 4})) << "and the other way round";
}

TEST(Map2DPayload, TheSentMessageSeenByAQueueReaderNeverChanges) {
    // Both messages are sent before either is read, so the queue has to hold two at once.
    MessageQueue queue(4);
    auto sent = std::make_shared<Map2D>(std::vector<float>{1, 2, 3}, 3, 1);
    queue.send(sent);
    // The producer prepares its next map from the one it sent.
    auto next = std::make_shared<Map2D>(*sent);
    // next starts out sharing the payload of the message already queued. Writing in place here
    // would turn the reader's three values into one while its width still says 3.
    next->setMap(std::vector<float>{0.5f}, 1, 1);
    queue.send(next);

    const auto first = queue.get<Map2D>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getMap(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(first->getWidth(), 3u);
    // Drawing needs size and payload to agree, so it would fail if only one of them had been
    // changed.
    ASSERT_EQ(first->getVisualizationMessage().index(), 1u);
    const auto second = queue.get<Map2D>();
    EXPECT_EQ(second->getMap(), (std::vector<float>{0.5f}));
}

// Creates an anonymous in-memory file holding the bytes and returns its descriptor, still open and
// positioned at the end. The checks are EXPECT because gtest's ASSERT macros return without a
// value and do not compile in a function that returns one.
int memfdWith(const Bytes& bytes) {
    const int fd = memfd_create("zelvio-betamsg", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Asks the kernel for the size instead of the message, so a resize is seen on the file itself,
// whatever the object reports.
std::size_t fileSize(long fd) {
    struct stat info {};
    EXPECT_EQ(fstat(static_cast<int>(fd), &info), 0);
    return static_cast<std::size_t>(info.st_size);
}

TEST(Map2DPayload, SharedMemoryPayload) {
    // A map received through a shared-memory packet.
    const auto received = [&] {
        // Only the metadata of this temporary map is used: it announces 2 x 1, and the packet is
        // built without a payload. The two floats arrive through the descriptor instead. Each call
        // creates another file, so the two halves of the test do not affect each other.
        const Bytes metadata = metadataOf(Map2D({1, 2}, 2, 1));
        const Bytes packet = packetOf(metadata, DatatypeEnum::Map2D);
        return std::dynamic_pointer_cast<Map2D>(StreamMessageParser::parseMessage(packet.data(), packet.size(), memfdWith(floatBytes({1, 2}))));
    };

    // Sole owner: the file is resized and rewritten in place.
    auto alone = received();
    ASSERT_TRUE(alone);
    // The cast yields a raw pointer, which adds no owner; alone remains the sole holder. It also
    // proves that the payload is backed by the file and was not copied to ordinary memory.
    auto* shared = dynamic_cast<SharedMemory*>(alone->data.get());
    ASSERT_NE(shared, nullptr);
    alone->setMap(std::vector<float>{3, 4, 5}, 3, 1);
    EXPECT_EQ(alone->data.get(), shared);
    // Three floats of 4 bytes. The file had 8 bytes, so it really was enlarged.
    EXPECT_EQ(fileSize(shared->getFd()), 12u);
    EXPECT_EQ(alone->getMap(), (std::vector<float>{3, 4, 5}));

    // Held by a copy too: the file and the copy keep their bytes; the map takes memory of its own.
    auto original = received();
    // Copying the message copies the shared pointer, which makes two owners of the file's memory.
    const Map2D copy = *original;
    auto* file = dynamic_cast<SharedMemory*>(original->data.get());
    ASSERT_NE(file, nullptr);
    original->setMap(std::vector<float>{9}, 1, 1);
    // file is still valid after setMap only because copy keeps the memory alive; copy must not go
    // out of scope before this line. The 8 bytes are the two original floats.
    EXPECT_EQ(fileSize(file->getFd()), 8u);
    EXPECT_EQ(copy.getMap(), (std::vector<float>{1, 2}));
    EXPECT_EQ(original->getMap(), (std::vector<float>{9}));
}

}  // namespace
}  // namespace zel
