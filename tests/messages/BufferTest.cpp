// The base message: payload ownership, timestamps and the metadata link form.
#include <gtest/gtest.h>

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/SharedMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

using namespace zel;
using namespace std::chrono;
using zel::test::bytes;
using zel::test::hex;

namespace {
// Hands back only the bytes by default; a caller that also wants the type passes tag. Each call
// starts from an empty vector, so expected strings compare against the whole message.
std::vector<std::uint8_t> metadataOf(const ADatatype& message, DatatypeEnum* tag = nullptr) {
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype = DatatypeEnum::ADatatype;
    message.serialize(metadata, datatype);
    if(tag) *tag = datatype;
    return metadata;
}
}  // namespace

TEST(ADatatype, RootKeepsMetadataAndOwnsPrivatePayload) {
    ADatatype a, b;
    std::vector<std::uint8_t> metadata = {1, 2, 3};
    // Starts as a different type from the one expected, so the check below proves that serialize
    // wrote the tag even though it left the metadata bytes alone.
    DatatypeEnum tag = DatatypeEnum::Buffer;
    a.serialize(metadata, tag);
    EXPECT_EQ(metadata, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(tag, DatatypeEnum::ADatatype);
    ASSERT_TRUE(a.data);
    EXPECT_EQ(a.data->getData().size(), 0u);
    // Each default message must get its own memory object; a shared empty payload would let one
    // message write into another.
    EXPECT_NE(a.data, b.data);
}

TEST(Buffer, DefaultsAndLinkForm) {
    Buffer buffer;
    EXPECT_TRUE(buffer.getData().empty());
    EXPECT_EQ(buffer.getSequenceNum(), 0);
    EXPECT_EQ(buffer.getTimestamp().time_since_epoch().count(), 0);
    EXPECT_FALSE(buffer.getTimestampSystem());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(buffer.getVisualizationMessage()));
    DatatypeEnum tag{};
    // Seeded with junk so that an append instead of a replace would show up as a leading AA BB.
    std::vector<std::uint8_t> metadata = {0xAA, 0xBB};
    buffer.serialize(metadata, tag);
    // B9 04 opens a structure of four members: the sequence number (00), two timestamps as nested
    // pairs (B9 02 00 00), and BE for the absent system timestamp.
    EXPECT_EQ(hex(metadata), "B9 04 00 B9 02 00 00 B9 02 00 00 BE") << "old contents are replaced";
    EXPECT_EQ(tag, DatatypeEnum::Buffer);
}

// The sequence number is the first member after B9 04, so a prefix is enough to see which integer
// width was picked. The smallest form that fits is used, and the cases sit on the edges between
// forms.
TEST(Buffer, SequenceNumberAndSystemTimestampEncodings) {
    struct Case {
        std::int64_t sequence;
        const char* prefix;
        const char* why;
    };
    // One byte covers -64 to 127: -64 is C0 in two's complement. -65 would be BF, so it takes the
    // marker 84 first. 200 does not fit in a signed byte, so 85 introduces C8 00, low byte first.
    const Case cases[] = {
        {200, "B9 04 85 C8 00", "200 needs the 16-bit signed form"},
        {-64, "B9 04 C0", "lowest one-byte negative"},
        {-65, "B9 04 84 BF", "8-bit signed form"},
        {127, "B9 04 7F", "highest one-byte value"},
    };
    for(const auto& c : cases) {
        Buffer buffer;
        buffer.setSequenceNum(c.sequence);
        // rfind with start position 0 can only match at the beginning, which makes it a
        // starts-with test. The full encoding is printed on failure.
        EXPECT_EQ(hex(metadataOf(buffer)).rfind(c.prefix, 0), 0u) << c.why << ": " << hex(metadataOf(buffer));
    }
    Buffer buffer;
    // A present system timestamp takes the place of BE with its own pair, seconds 01 and then
    // nanoseconds 05.
    buffer.setTimestampSystem(Buffer::SystemTimePoint(seconds(1) + nanoseconds(5)));
    EXPECT_EQ(hex(metadataOf(buffer)), "B9 04 00 B9 02 00 00 B9 02 00 00 B9 02 01 05");
}

TEST(Buffer, LinkFormDecodesWithPedanticReader) {
    Buffer buffer;
    buffer.setSequenceNum(123456789);
    // A negative time is included because its parts are signed on the link: -1 ns must come back
    // as -1 and not as a large positive number.
    buffer.setTimestamp(Buffer::SteadyTimePoint(nanoseconds(-1)));
    buffer.setTimestampDevice(Buffer::SteadyTimePoint(milliseconds(1500)));
    buffer.setTimestampSystem(Buffer::SystemTimePoint(seconds(7)));
    const auto metadata = metadataOf(buffer);
    Buffer decoded;
    utility::deserializeNop(metadata, decoded);
    EXPECT_EQ(decoded.getSequenceNum(), 123456789);
    EXPECT_EQ(decoded.getTimestamp(), buffer.getTimestamp());
    EXPECT_EQ(decoded.getTimestampDevice(), buffer.getTimestampDevice());
    EXPECT_EQ(decoded.getTimestampSystem(), buffer.getTimestampSystem());

    // A five-member structure is not a Buffer.
    Buffer refused;
    // The first input is complete for the five members it announces, so only the count can be the
    // reason for refusal. The second announces the right four but ends before the system
    // timestamp.
    EXPECT_THROW(utility::deserializeNop(bytes("B9 05 00 B9 02 00 00 B9 02 00 00 BE BE"), refused), utility::NopDecodeError);
    EXPECT_THROW(utility::deserializeNop(bytes("B9 04 00 B9 02 00 00 B9 02 00 00"), refused), utility::NopDecodeError);
}

TEST(Buffer, TimestampsSplitWithTruncation) {
    Buffer buffer;
    // Division rounds toward zero, so -1 ns is stored as 0 s and -1 ns, not as -1 s and 999999999
    // ns. Code that reads ts directly must expect a negative nsec; adding the parts gives -1
    // again.
    buffer.setTimestamp(Buffer::SteadyTimePoint(nanoseconds(-1)));
    EXPECT_EQ(buffer.ts.sec, 0);
    EXPECT_EQ(buffer.ts.nsec, -1);
    EXPECT_EQ(buffer.getTimestamp().time_since_epoch().count(), -1);
    buffer.setTimestamp(Buffer::SteadyTimePoint(milliseconds(1500)));
    EXPECT_EQ(buffer.ts.sec, 1);
    EXPECT_EQ(buffer.ts.nsec, 500000000);
    buffer.setTimestampSystem(Buffer::SystemTimePoint(seconds(3)));
    buffer.setTimestampSystem(std::nullopt);
    EXPECT_FALSE(buffer.getTimestampSystem());
}

// A time read from outside (a packet, a file) may lie beyond what int64 nanoseconds reach: it reads
// as the nearest end of that range, and every time inside it reads exactly.
TEST(Buffer, TimestampsBeyondTheRangeReadAsItsEnds) {
    // INT64_MAX is 9223372036854775807, which splits into 9223372036 s and 854775807 ns; the first
    // rows step across exactly that edge.
    constexpr std::int64_t maxNs = INT64_MAX, minNs = INT64_MIN;
    // The limit applies to the sum, not to the seconds alone: 9223372037 s is already too large in
    // nanoseconds, yet with -1000000000 ns it is 9223372036000000000 and must read exactly.
    // Clamping the seconds first, or multiplying in plain int64, would break that row.
    const struct {
        const char* why;
        std::int64_t sec, nsec, expected;
    } cases[] = {
        {"the largest time", 9223372036, 854775807, maxNs},
        {"one past it", 9223372036, 854775808, maxNs},
        {"seconds alone beyond it", 9223372037, 0, maxNs},
        {"seconds beyond it, brought back by negative nanoseconds", 9223372037, -1000000000, 9223372036000000000},
        {"both at their largest", INT64_MAX, INT64_MAX, maxNs},
        {"the smallest time", -9223372036, -854775808, minNs},
        {"one before it", -9223372036, -854775809, minNs},
        {"both at their smallest", INT64_MIN, INT64_MIN, minNs},
        {"negative seconds, positive nanoseconds", -1, 500000000, -500000000},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Buffer buffer;
        // The fields are written directly because a nanosecond time point, which the setters take,
        // cannot hold the values beyond the range. The same rule must hold for all three getters.
        buffer.ts = {c.sec, c.nsec};
        buffer.tsDevice = {c.sec, c.nsec};
        buffer.tsSystem = Timestamp{c.sec, c.nsec};
        EXPECT_EQ(buffer.getTimestamp().time_since_epoch().count(), c.expected);
        EXPECT_EQ(buffer.getTimestampDevice().time_since_epoch().count(), c.expected);
        EXPECT_EQ(buffer.getTimestampSystem()->time_since_epoch().count(), c.expected);
    }
}

TEST(Buffer, MetadataCopyLeavesPayload) {
    auto source = std::make_shared<Buffer>();
    source->setSequenceNum(9).setTimestampDevice(Buffer::SteadyTimePoint(seconds(2)));
    Buffer target(std::size_t(4));
    // Set beforehand so that the copy has something to clear; otherwise an ignored absent value
    // would look the same as a copied one.
    target.setTimestampSystem(Buffer::SystemTimePoint(seconds(1)));
    const auto payload = target.data;
    target.setBufferMetadataFrom(source);
    EXPECT_EQ(target.getSequenceNum(), 9);
    EXPECT_FALSE(target.getTimestampSystem()) << "an absent system timestamp is copied as absent";
    EXPECT_EQ(target.data, payload);
    // A null source is accepted and leaves the metadata as it was.
    target.setBufferMetadataFrom(std::shared_ptr<Buffer>());
    EXPECT_EQ(target.getSequenceNum(), 9);
}

TEST(Buffer, PayloadSizesAndSetData) {
    // The cast marks the number as a payload size; the constructor that takes a long treats it as
    // a file descriptor instead.
    EXPECT_EQ(Buffer(std::size_t(0)).getData().size(), 0u);
    Buffer five(std::size_t(5));
    ASSERT_EQ(five.getData().size(), 5u);
    EXPECT_EQ(five.getData()[4], 0);

    // Enough room: the bytes go over the present memory, which stays the payload at exactly 3 bytes.
    Buffer roomy(std::size_t(8));
    const auto memory = roomy.data;
    const std::vector<std::uint8_t> three = {1, 2, 3};
    roomy.setData(three);
    EXPECT_EQ(roomy.data, memory);
    ASSERT_EQ(roomy.getData().size(), 3u);
    EXPECT_EQ(roomy.getData()[2], 3);

    // Too small: a new in-memory payload.
    Buffer tight;
    const std::vector<std::uint8_t> two = {9, 9};
    tight.setData(two);
    const auto small = tight.data;
    // Precondition for the next step: with room for three bytes the old memory would be reused,
    // and the replacement under test would not happen.
    ASSERT_LT(small->getMaxSize(), 3u);
    const std::vector<std::uint8_t> other = {4, 5, 6};
    tight.setData(other);
    // small still holds the old memory object, so the new one cannot be allocated at the same
    // address and the comparison is reliable.
    EXPECT_NE(tight.data, small);
    EXPECT_EQ(hex(std::vector<std::uint8_t>(tight.getData().begin(), tight.getData().end())), "04 05 06");

    std::vector<std::uint8_t> moved = {7, 8};
    // The address is noted before the move because the vector is empty afterwards.
    const auto* storage = moved.data();
    Buffer taker;
    taker.setData(std::move(moved));
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(taker.getData().data(), storage) << "moving hands over the storage";
}

TEST(Buffer, SharedMemoryPayload) {
    const int fd = memfd_create("buffer-test", 0);
    ASSERT_GE(fd, 0);
    // A fresh memfd has length zero, so the 16 usable bytes have to come from the size given here.
    // Writing to a mapped page of a file that was never extended would raise SIGBUS.
    Buffer shared(static_cast<long>(fd), std::size_t(16));
    ASSERT_EQ(shared.getData().size(), 16u);
    shared.getData()[0] = 42;
    EXPECT_NE(dynamic_cast<SharedMemory*>(shared.data.get()), nullptr);

    // A copy shares the payload, it does not copy the bytes.
    Buffer copy = shared;
    EXPECT_EQ(copy.data, shared.data);
    EXPECT_EQ(copy.getData()[0], 42);

    // A descriptor that does not exist is reported, never used as a payload.
    EXPECT_THROW(Buffer(static_cast<long>(1 << 20)), std::runtime_error);
}
