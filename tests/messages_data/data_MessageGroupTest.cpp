// Message groups: byte-wise name order, member lookup, timestamp spread and the names-only link form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/MessageGroup.hpp"

namespace zel {
namespace {

using Source = SyncProperties::TimestampSource;

// Splits each nanosecond count into whole seconds and a remainder, so 1000000500 becomes {1, 500}.
// Without a systemNs argument tsSystem stays unset, which differs from a time of zero: the SYSTEM
// cases below count on such members being left out.
std::shared_ptr<Buffer> stamped(std::int64_t deviceNs, std::int64_t hostNs, std::optional<std::int64_t> systemNs = std::nullopt) {
    auto buffer = std::make_shared<Buffer>();
    buffer->tsDevice = {deviceNs / 1000000000, deviceNs % 1000000000};
    buffer->ts = {hostNs / 1000000000, hostNs % 1000000000};
    if(systemNs) buffer->tsSystem = Timestamp{*systemNs / 1000000000, *systemNs % 1000000000};
    return buffer;
}

TEST(MessageGroup, NamesSortAsUnsignedBytes) {
    MessageGroup group;
    // 0xC3 is above every ASCII byte when compared unsigned; "B" < "a" < "ab".
    for(const std::string name : {"\xC3\xA9t\xC3\xA9", "ab", "a", "B", "z"}) group.add(name, nullptr);
    // The names went in unsorted, so neither insertion order nor a signed char comparison can give
    // this list; signed, 0xC3 would be negative and come first. Members added as null are listed
    // like the others.
    EXPECT_EQ(group.getMessageNames(), (std::vector<std::string>{"B", "a", "ab", "z", "\xC3\xA9t\xC3\xA9"}));
    std::vector<std::string> iterated;
    for(const auto& entry : group) iterated.push_back(entry.first);
    // Walking the group has to visit members in the same order as getMessageNames.
    EXPECT_EQ(iterated, group.getMessageNames());
}

TEST(MessageGroup, AddReplacesInPlaceAndLookupNeverInserts) {
    MessageGroup group;
    auto first = std::make_shared<Buffer>();
    auto second = std::make_shared<Buffer>();
    group.add("b", first);
    group.add("a", nullptr);
    group.add("b", second);
    EXPECT_EQ(group.getNumMessages(), 2U);
    EXPECT_EQ(group["b"], second);
    // While the group held it the count was 2, the local pointer plus the member. Replacing "b"
    // must drop the group's share at once, leaving 1.
    EXPECT_EQ(first.use_count(), 1);  // the replaced member's share is released
    EXPECT_EQ(group.getMessageNames(), (std::vector<std::string>{"a", "b"}));
    try {
        group["missing"];
        // Reached only when the lookup returns normally. FAIL leaves the test body at once, so the
        // count check further down does not run.
        FAIL() << "expected std::out_of_range";
    } catch(const std::out_of_range& e) {
        // The exact text is part of the check, so another std::out_of_range with its own wording
        // fails here.
        EXPECT_STREQ(e.what(), "map::at");
    }
    // A lookup that inserted an empty member for the unknown name, as std::map's operator[] does,
    // would give 3.
    EXPECT_EQ(group.getNumMessages(), 2U);
}

TEST(MessageGroup, IntervalFollowsTheTimestampSource) {
    struct Case {
        const char* why;
        Source source;
        std::int64_t expected;
    };
    // Expected values are largest minus smallest stamp. Device remainders 500, 200 and 400 give
    // 300; host stamps 2000000000, 2000007000 and 2000003000 give 7000; system stamps 10 and 60
    // give 50, as "c" has none.
    const Case cases[] = {
        {"device clock", Source::DEVICE, 300},
        {"DEFAULT reads the device clock", Source::DEFAULT, 300},
        {"host clock", Source::HOST, 7000},
        {"system clock skips members without one", Source::SYSTEM, 50},
        {"unknown selector skips every member", static_cast<Source>(9), 0},
    };
    for(const auto& c : cases) {
        MessageGroup group;
        group.add("a", stamped(1000000500, 2000000000, 10));
        group.add("b", stamped(1000000200, 2000007000, 60));
        group.add("c", stamped(1000000400, 2000003000));
        group.add("null", nullptr);
        group.add("plain", std::make_shared<ADatatype>());  // not a Buffer: skipped
        // The selector is set after the members are added, so the spread must depend on its value
        // when it is asked for, not when a member came in.
        group.timestampSource = c.source;
        EXPECT_EQ(group.getIntervalNs(), c.expected) << c.why;
        // Members left out of the spread still count as members: three stamped ones, the null one
        // and the plain one.
        EXPECT_EQ(group.getNumMessages(), 5U);
    }
}

TEST(MessageGroup, EdgeIntervals) {
    MessageGroup empty;
    EXPECT_EQ(empty.getIntervalNs(), 0);
    // The threshold is inclusive: a spread of 0 satisfies a limit of 0 but not one of -1, even
    // with no members at all.
    EXPECT_TRUE(empty.isSynced(0));
    EXPECT_FALSE(empty.isSynced(-1));

    MessageGroup one;
    one.add("only", stamped(5, 5));
    // With one member the smallest and largest stamps are the same, so the spread is 0.
    EXPECT_EQ(one.getIntervalNs(), 0);

    MessageGroup noSystem;
    // Neither member has a system time, so nothing is left to compare and the result is 0. The
    // selector does not fall back to another clock: the device spread would be 99 and the host
    // spread 198.
    noSystem.timestampSource = Source::SYSTEM;
    noSystem.add("a", stamped(1, 2));
    noSystem.add("b", stamped(100, 200));
    EXPECT_EQ(noSystem.getIntervalNs(), 0);
}

// Members stamped at both ends of the clock: the spread does not wrap round to a small or negative
// number that would call them synchronised; beyond int64 it is reported as the largest spread.
TEST(MessageGroup, IntervalOfExtremeTimestamps) {
    // Uses the time point setter rather than stamped(), whose / and % round towards zero and would
    // split -5 into {0, -5}.
    const auto at = [](std::int64_t ns) {
        auto buffer = std::make_shared<Buffer>();
        buffer->setTimestampDevice(Buffer::SteadyTimePoint(std::chrono::nanoseconds(ns)));
        return buffer;
    };
    const struct {
        const char* why;
        // The true distance from -1 to INT64_MAX, or from INT64_MIN to 0, is 2^63, one more than
        // int64 holds, so it is capped. From INT64_MIN to -1 it is 2^63 - 1, which fits exactly
        // and equals the cap.
        std::int64_t a, b, expected;
    } cases[] = {
        {"both ends of the clock", INT64_MIN, INT64_MAX, INT64_MAX},
        {"minus one and the largest time", -1, INT64_MAX, INT64_MAX},
        {"the smallest time and zero", INT64_MIN, 0, INT64_MAX},
        {"the smallest time and minus one", INT64_MIN, -1, INT64_MAX},
        {"around zero", -5, 5, 10},
        {"next to the largest time", INT64_MAX - 3, INT64_MAX, 3},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        MessageGroup group;
        group.add("a", at(c.a));
        group.add("b", at(c.b));
        EXPECT_EQ(group.getIntervalNs(), c.expected);
        // Only the spreads 10 and 3 are within 1000. A difference that wrapped to a negative
        // number would pass this limit and show up here.
        EXPECT_EQ(group.isSynced(1000), c.expected <= 1000);
    }
}

TEST(MessageGroup, LinkFormHoldsNamesWithNilValues) {
    MessageGroup group;
    group.add("b", stamped(1, 1));
    group.add("a", std::make_shared<Buffer>());
    group.sequenceNum = 7;
    group.timestampSource = Source::HOST;
    // Starts with leftover bytes to show that serialize replaces the vector's content instead of
    // appending to it.
    std::vector<std::uint8_t> metadata{0xAA, 0xBB, 0xCC};
    DatatypeEnum datatype{};
    group.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::MessageGroup);
    EXPECT_EQ(group.getDatatype(), DatatypeEnum::MessageGroup);
    // structure of 5; map of 2: "a" -> nil, "b" -> nil; ts, tsDevice, no tsSystem, sequence 7.
    EXPECT_EQ(test::hex(metadata), "B9 05 BB 02 BD 01 61 BE BD 01 62 BE B9 02 00 00 B9 02 00 00 BE 07");

    MessageGroup back;
    utility::deserializeNop(metadata, back);
    EXPECT_EQ(back.getMessageNames(), (std::vector<std::string>{"a", "b"}));
    // The name survives but the buffer does not: "a" held a real Buffer before it was serialized.
    EXPECT_EQ(back["a"], nullptr);
    EXPECT_EQ(back.sequenceNum, 7);
    EXPECT_EQ(back.timestampSource, Source::DEVICE);  // the selector does not travel

    // A member value other than the nil placeholder is refused.
    auto tampered = metadata;
    // Index 7 is the nil after the first name: B9 05 BB 02 BD 01 61 take indices 0 to 6, then
    // comes BE. The names and the structure around it stay valid, so only the value can cause the
    // refusal.
    tampered[7] = 0x00;
    MessageGroup refused;
    EXPECT_THROW(utility::deserializeNop(tampered, refused), utility::NopDecodeError);
}

TEST(MessageGroup, EmptyGroupMetadata) {
    MessageGroup group;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    group.serialize(metadata, datatype);
    // An empty group still writes all five fields, with its members as a map of zero entries (BB
    // 00) rather than nil.
    EXPECT_EQ(test::hex(metadata), "B9 05 BB 00 B9 02 00 00 B9 02 00 00 BE 00");
}

}  // namespace
}  // namespace zel
