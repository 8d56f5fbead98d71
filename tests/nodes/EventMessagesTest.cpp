// Link forms of the pipeline event, state and request messages against the published byte vectors.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/datatype/EventWire.hpp"
#include "zelvio/pipeline/datatype/PipelineEvent.hpp"
#include "zelvio/pipeline/datatype/PipelineEventAggregationConfig.hpp"
#include "zelvio/pipeline/datatype/PipelineState.hpp"

using Bytes = std::vector<std::uint8_t>;
using zel::DatatypeEnum;
using zel::NodeEventAggregationConfig;
using zel::PipelineEvent;
using zel::PipelineEventAggregationConfig;
using zel::PipelineState;

namespace {
// Serializes a message, checks the type tag it reports and returns the bytes. The tag starts as a
// different type, so a serialize that left it alone would fail the check.
template <typename M>
Bytes encode(const M& message, DatatypeEnum expected) {
    Bytes out{0xAA, 0xBB};  // serialize must replace, not append
    DatatypeEnum tag = DatatypeEnum::ADatatype;
    message.serialize(out, tag);
    EXPECT_EQ(tag, expected);
    return out;
}
// Joins byte runs in the order given, so an expected message can be written as its parts.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The ten bytes that a default event also carries at offsets 2 to 11. State and request messages
// have them right after their two leading bytes.
const Bytes kZeroBuffer{0xB9, 0x02, 0x00, 0x00, 0xB9, 0x02, 0x00, 0x00, 0xBE, 0x00};
}  // namespace

TEST(PipelineEventWire, DefaultEventIsNineteenBytes) {
    // The second byte, 0x0A, counts the ten members that follow. The node id defaults to -1, which
    // is the single byte 0xFF at offset 12.
    const Bytes expected{0xB9, 0x0A, 0xB9, 0x02, 0x00, 0x00, 0xB9, 0x02, 0x00, 0x00, 0xBE, 0x00, 0xFF, 0x00, 0xBE, 0x00, 0x00, 0xBD, 0x00};
    EXPECT_EQ(encode(PipelineEvent(), DatatypeEnum::PipelineEvent), expected);
}

TEST(PipelineEventWire, FieldEncodings) {
    // Each case changes one field of a default event; the bytes replace the default ones in place.
    struct Case {
        const char* why;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*apply)(PipelineEvent&);
        std::size_t offset;  // where the default bytes of the field start
        Bytes defaultBytes;
        Bytes bytes;
    };
    // Multi-byte integers are written lowest byte first: 65536 is 0x00010000 and becomes 00 00 01
    // 00, while 300 is 0x012C and becomes 2C 01. Signed and unsigned values use different lead
    // bytes, 0x84 and 0x85 for the node id against 0x80 and 0x82 for the queue size.
    const std::vector<Case> cases = {
        {"queueSize 200 needs the 8-bit unsigned form", [](PipelineEvent& e) { e.queueSize = 200; }, 14, {0xBE}, {0x80, 0xC8}},
        {"queueSize 65536 needs 32 bits", [](PipelineEvent& e) { e.queueSize = 65536; }, 14, {0xBE}, {0x82, 0x00, 0x00, 0x01, 0x00}},
        {"nodeId -65 leaves the one-byte range", [](PipelineEvent& e) { e.nodeId = -65; }, 12, {0xFF}, {0x84, 0xBF}},
        {"nodeId -64 still fits one byte", [](PipelineEvent& e) { e.nodeId = -64; }, 12, {0xFF}, {0xC0}},
        {"nodeId 300 needs 16 bits", [](PipelineEvent& e) { e.nodeId = 300; }, 12, {0xFF}, {0x85, 0x2C, 0x01}},
        {"a present system time replaces nil", [](PipelineEvent& e) { e.tsSystem = zel::Timestamp{1, 5}; }, 10, {0xBE}, {0xB9, 0x02, 0x01, 0x05}},
    };
    const Bytes base = encode(PipelineEvent(), DatatypeEnum::PipelineEvent);
    for(const auto& c : cases) {
        PipelineEvent e;
        c.apply(e);
        Bytes expected = base;
        // Confirms that the offset still points at the field before the bytes are cut out. If the
        // layout moved, the test stops here instead of comparing against a wrongly patched
        // message.
        ASSERT_TRUE(std::equal(c.defaultBytes.begin(), c.defaultBytes.end(), expected.begin() + c.offset)) << c.why;
        // Erasing and inserting, rather than overwriting, allows the new form to differ in length:
        // a queue size of 65536 turns one byte into five, so the message grows from 19 to 23
        // bytes.
        expected.erase(expected.begin() + c.offset, expected.begin() + c.offset + c.defaultBytes.size());
        expected.insert(expected.begin() + c.offset, c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(encode(e, DatatypeEnum::PipelineEvent), expected) << c.why;
    }
}

TEST(PipelineEventWire, LongSourceAndRoundTrip) {
    PipelineEvent e;
    e.source = std::string(200, 'x');
    e.sequenceNum = 123456789;
    e.status = PipelineEvent::Status::BLOCKED;
    e.interval = PipelineEvent::Interval::END;
    e.type = PipelineEvent::Type::OUTPUT_BLOCK;
    e.queueSize = 7;
    const auto bytes = encode(e, DatatypeEnum::PipelineEvent);
    const Bytes prefix{0xBD, 0x80, 0xC8};
    // The source is the last member. Its 200 characters and the three bytes ahead of them, where
    // 0xC8 is the length 200, start 203 bytes before the end.
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), bytes.end() - 203));
    const auto back = zel::wire::decodePipelineEvent(bytes.data(), bytes.size());
    EXPECT_EQ(back.source, e.source);
    EXPECT_EQ(back.sequenceNum, e.sequenceNum);
    EXPECT_EQ(back.status, e.status);
    EXPECT_EQ(back.interval, e.interval);
    EXPECT_EQ(back.type, e.type);
    EXPECT_EQ(back.queueSize, e.queueSize);
    // A truncated trailer is refused, never read past.
    EXPECT_THROW(zel::wire::decodePipelineEvent(bytes.data(), bytes.size() - 1), zel::utility::NopDecodeError);
}

// The constructor a dispatcher makes its events with takes four enumerations and integers in a
// row: each case sets fields of distinct values, and the bytes must be those of a default event
// given the same fields one by one (an argument put in the wrong member shows as other bytes).
TEST(PipelineEventWire, EventMadeWithItsFieldsEncodesAsOneGivenThemOneByOne) {
    // One set of constructor arguments, in the order the constructor takes them.
    struct Case {
        const char* why;
        std::int64_t nodeId;
        PipelineEvent::Type type;
        PipelineEvent::Interval interval;
        PipelineEvent::Status status;
        std::optional<std::uint32_t> queueSize;
        std::string source;
        std::int64_t sequenceNum;
    };
    // The queue size is absent once, small once and, at 300, too large for one byte once, so the
    // optional argument is covered in each of these forms.
    const std::vector<Case> cases = {
        {"an output's start", 3, PipelineEvent::Type::OUTPUT, PipelineEvent::Interval::START, PipelineEvent::Status::OK, std::nullopt, "out", 41},
        {"a cancelled take with its queue size", 7, PipelineEvent::Type::INPUT, PipelineEvent::Interval::END, PipelineEvent::Status::CANCELLED, 2u,
         "in", 9},
        {"a blocked arrival ping, a long source", 12, PipelineEvent::Type::INPUT_BLOCK, PipelineEvent::Interval::NONE,
         PipelineEvent::Status::BLOCKED, 300u, std::string(40, 'q'), 123456},
    };
    for(const auto& c : cases) {
        // The arguments are matched by position alone. Node id and sequence number are both 64-bit
        // integers, so the compiler would accept them swapped; their values differ in each case to
        // make that visible.
        const PipelineEvent made(c.nodeId, c.type, c.interval, c.status, c.queueSize, c.source, c.sequenceNum);
        PipelineEvent given;
        given.nodeId = c.nodeId;
        given.type = c.type;
        given.interval = c.interval;
        given.status = c.status;
        given.queueSize = c.queueSize;
        given.source = c.source;
        given.sequenceNum = c.sequenceNum;
        EXPECT_EQ(encode(made, DatatypeEnum::PipelineEvent), encode(given, DatatypeEnum::PipelineEvent)) << c.why;
        // The encoded bytes do not cover the payload, so it is checked separately.
        EXPECT_TRUE(made.getData().empty()) << c.why;
    }
}

// Events made with their fields share one empty payload: bytes given to one become its own and
// leave every other event empty.
TEST(PipelineEventPayload, EventsMadeWithTheirFieldsShareAnEmptyPayload) {
    PipelineEvent first(1, PipelineEvent::Type::LOOP, PipelineEvent::Interval::NONE, PipelineEvent::Status::OK, std::nullopt, "_mainLoop", 1);
    const PipelineEvent second(2, PipelineEvent::Type::LOOP, PipelineEvent::Interval::NONE, PipelineEvent::Status::OK, std::nullopt, "_mainLoop", 1);
    // Compares the pointers themselves: the two events hold the very same payload object until one
    // of them is given data.
    EXPECT_EQ(first.data.get(), second.data.get());
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    first.setData(bytes);  // the copying form, which writes into the present payload when it has room
    EXPECT_EQ(first.getData().size(), 3u);
    // Had setData written into the shared object, the three bytes would appear here as well.
    EXPECT_TRUE(second.getData().empty());
    // An event made after the write shows that the common empty payload, which later events start
    // from, was not altered either.
    const PipelineEvent third(3, PipelineEvent::Type::LOOP, PipelineEvent::Interval::NONE, PipelineEvent::Status::OK, std::nullopt, "_mainLoop", 1);
    EXPECT_TRUE(third.getData().empty());
}

TEST(PipelineEventJson, KeysAreSortedAndAbsentValuesAreNull) {
    nlohmann::json j;
    to_json(j, PipelineEvent());
    // The library keeps object keys in a sorted map, and capitals sort before small letters, so
    // the "Buffer::" keys come first. dump without an indent writes no spaces, which makes the
    // text comparable as a whole.
    EXPECT_EQ(j.dump(),
              R"({"Buffer::sequenceNum":0,"Buffer::ts":{"nsec":0,"sec":0},"Buffer::tsDevice":{"nsec":0,"sec":0},"Buffer::tsSystem":null,)"
              R"("interval":0,"nodeId":-1,"queueSize":null,"source":"","status":0,"type":0})");
}

TEST(PipelineStateWire, EmptyStateAndRequestNumber) {
    PipelineState s;
    // The count of six is the four members inside kZeroBuffer, the map of node states, empty as
    // 0xBB 0x00, and the request number 0.
    EXPECT_EQ(encode(s, DatatypeEnum::PipelineState), cat({{0xB9, 0x06}, kZeroBuffer, {0xBB, 0x00, 0x00}}));
    EXPECT_EQ(s.toJson().dump(), R"({"nodeStates":[]})");
    s.requestSequenceNum = 70000;
    // 70000 is 0x00011170, too large for 16 bits, so it takes the 32-bit form with its bytes
    // written 70 11 01 00.
    EXPECT_EQ(encode(s, DatatypeEnum::PipelineState), cat({{0xB9, 0x06}, kZeroBuffer, {0xBB, 0x00, 0x82, 0x70, 0x11, 0x01, 0x00}}));
}

TEST(PipelineStateWire, EmptyNodeStateAndFpsEncoding) {
    // One timing is a pair: the rate as a four-byte float after 0x88, then seven duration figures
    // of one byte each while they are zero.
    const Bytes zeroTiming = cat({{0xB9, 0x02, 0x88, 0x00, 0x00, 0x00, 0x00, 0xB9, 0x07}, Bytes(7, 0x00)});
    PipelineState s;
    // All timings zero (a default timing's minima are the largest value, set to 0 here).
    zel::NodeState zeroed;
    // The seven zeros fill the duration figures in order. Left at their defaults, the minima would
    // need longer encodings and the expected bytes would not match.
    for(auto* timing : {&zeroed.inputsGetTiming, &zeroed.outputsSendTiming, &zeroed.mainLoopTiming}) timing->durationStats = {0, 0, 0, 0, 0, 0, 0};
    s.nodeStates[-1] = zeroed;
    // Eight members: the state, the event list, two maps, three timings and a last map. Lists open
    // with 0xBA and maps with 0xBB, each followed by the number of entries.
    const Bytes node = cat({{0xB9, 0x08, 0x00, 0xBA, 0x00, 0xBB, 0x00, 0xBB, 0x00}, zeroTiming, zeroTiming, zeroTiming, {0xBB, 0x00}});
    // The map has one entry, whose key -1 is the single byte 0xFF. The last zero is the request
    // number.
    EXPECT_EQ(encode(s, DatatypeEnum::PipelineState), cat({{0xB9, 0x06}, kZeroBuffer, {0xBB, 0x01, 0xFF}, node, {0x00}}));

    PipelineState one;
    // Indexing creates the node state on first use. Its other timing values stay at their
    // defaults, so the checks below search for short byte runs instead of comparing the whole
    // message.
    one.nodeStates[1000].mainLoopTiming.fps = 1.0f;
    const auto bytes = encode(one, DatatypeEnum::PipelineState);
    // A map of one entry with the key 1000, which is 0x03E8 and needs the signed 16-bit form.
    const Bytes key{0xBB, 0x01, 0x85, 0xE8, 0x03};
    EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) != bytes.end());
    // 1.0f is 0x3F800000, written lowest byte first.
    const Bytes fps{0x88, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_TRUE(std::search(bytes.begin(), bytes.end(), fps.begin(), fps.end()) != bytes.end());
}

TEST(PipelineStateWire, RoundTripAcceptsAnyMapOrder) {
    PipelineState s;
    s.requestSequenceNum = 5;
    auto& a = s.nodeStates[3];
    a.state = 2;
    a.inputStates["in"].numQueued = 4;
    a.outputStates["out"].state = 1;
    a.otherTimings["section"].fps = 2.5f;
    PipelineEvent start;
    start.source = "in";
    // The pair is the event that opened the interval and its duration, read back below as
    // startEvent and durationUs.
    a.events.push_back({start, 1500});
    s.nodeStates[4].mainLoopTiming.durationStats.maxMicros = 99;
    const auto bytes = encode(s, DatatypeEnum::PipelineState);
    const auto back = zel::wire::decodePipelineState(bytes.data(), bytes.size());
    // The decoded states are looked up by id and not by position, so the checks hold whichever
    // node was written first.
    ASSERT_EQ(back.nodeStates.size(), 2u);
    EXPECT_EQ(back.requestSequenceNum, 5u);
    EXPECT_EQ(back.nodeStates.at(3).inputStates.at("in").numQueued, 4u);
    EXPECT_EQ(back.nodeStates.at(3).events.at(0).durationUs, 1500u);
    EXPECT_EQ(back.nodeStates.at(3).events.at(0).startEvent.source, "in");
    EXPECT_EQ(back.nodeStates.at(4).mainLoopTiming.durationStats.maxMicros, 99u);
    // JSON: entries are [id, state] pairs, never an object keyed by id.
    const auto j = s.toJson();
    ASSERT_EQ(j["nodeStates"].size(), 2u);
    for(const auto& entry : j["nodeStates"]) {
        ASSERT_TRUE(entry.is_array());
        // This 2 is the length of one pair; the 2 checked above is the number of nodes, 3 and 4.
        ASSERT_EQ(entry.size(), 2u);
    }
    nlohmann::json node;
    to_json(node, s.nodeStates.at(3));
    // Keys are sorted here too, so the first one is "events" whatever order the members were
    // written in.
    EXPECT_EQ(node.begin().key(), "events");
    // 2.5 has an exact binary form, so the float survives the conversion to JSON unchanged and can
    // be compared for equality.
    EXPECT_EQ(node["otherTimings"]["section"]["fps"], 2.5);
}

TEST(AggregationRequestWire, ByteVectors) {
    PipelineEventAggregationConfig r;
    EXPECT_EQ(encode(r, DatatypeEnum::PipelineEventAggregationConfig), cat({{0xB9, 0x06}, kZeroBuffer, {0xBA, 0x00, 0xBE}}));
    // Two leading bytes, the ten of kZeroBuffer and three for the empty node list and the absent
    // interval.
    EXPECT_EQ(encode(r, DatatypeEnum::PipelineEventAggregationConfig).size(), 15u);
    r.repeatIntervalSeconds = 300;
    // The interval is unsigned, so 300 gets the lead byte 0x81, where the signed node id 300 of
    // the event gets 0x85.
    EXPECT_EQ(encode(r, DatatypeEnum::PipelineEventAggregationConfig), cat({{0xB9, 0x06}, kZeroBuffer, {0xBA, 0x00, 0x81, 0x2C, 0x01}}));

    PipelineEventAggregationConfig withNode;
    NodeEventAggregationConfig entry;
    entry.nodeId = 5;
    entry.inputs = std::vector<std::string>{"in"};
    // Assigning an empty vector gives the optional a value; leaving it untouched, as for node 6
    // below, does not.
    entry.outputs = std::vector<std::string>{};
    entry.otherTimings = std::vector<std::string>{};
    withNode.nodes.push_back(entry);
    NodeEventAggregationConfig all;
    all.nodeId = 6;
    all.events = true;
    withNode.nodes.push_back(all);
    const auto bytes = encode(withNode, DatatypeEnum::PipelineEventAggregationConfig);
    // In the entry for node 5, a present list is 0xBA with its count, even when that count is 0.
    // In the entry for node 6, each unset list is the single byte 0xBE, and the closing 0x01 is
    // its events flag. The last 0xBE of the message is the unset repeat interval.
    EXPECT_EQ(bytes,
              cat({{0xB9, 0x06},
                   kZeroBuffer,
                   {0xBA, 0x02},
                   {0xB9, 0x05, 0x05, 0xBA, 0x01, 0xBD, 0x02, 0x69, 0x6E, 0xBA, 0x00, 0xBA, 0x00, 0x00},
                   {0xB9, 0x05, 0x06, 0xBE, 0xBE, 0xBE, 0x01},
                   {0xBE}}));
    // Present-but-empty and absent lists select different things and must survive decoding.
    const auto back = zel::wire::decodePipelineEventAggregationConfig(bytes.data(), bytes.size());
    ASSERT_EQ(back.nodes.size(), 2u);
    EXPECT_TRUE(back.nodes[0].outputs.has_value());
    EXPECT_TRUE(back.nodes[0].outputs->empty());
    // Node 6 never had its outputs set, and the decoder must not turn that into an empty list.
    EXPECT_FALSE(back.nodes[1].outputs.has_value());
}
