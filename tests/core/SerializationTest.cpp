// libnop additions: std::optional and std::variant encodings and the bounds-checked reader.
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "zelvio/utility/JsonHelpers.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {
using Bytes = std::vector<std::uint8_t>;

struct WithOptional {
    std::optional<std::int32_t> a;
    std::optional<std::string> b;
    NOP_STRUCTURE(WithOptional, a, b);
};
}  // namespace

TEST(Serialization, OptionalMatchesNopOptional) {
    // An empty optional still takes its place as a single 0xBE, so the member count after 0xB9
    // stays 2 whichever members hold values.
    EXPECT_EQ(zel::utility::serializeNop(WithOptional{}), (Bytes{0xB9, 0x02, 0xBE, 0xBE}));
    // A present value is written bare, with no flag before it. 200 is too large for a signed byte,
    // so 0x85 announces two bytes, low byte first: C8 00. The string follows as 0xBD, its length 2
    // and its characters.
    EXPECT_EQ(zel::utility::serializeNop(WithOptional{200, std::string("ab")}), (Bytes{0xB9, 0x02, 0x85, 0xC8, 0x00, 0xBD, 0x02, 'a', 'b'}));
    nop::Optional<std::int32_t> nopOptional{200};
    std::optional<std::int32_t> ours{200};
    EXPECT_EQ(zel::utility::serializeNop(nopOptional), zel::utility::serializeNop(ours));

    // The temporary array lives until the end of this full expression, so its pointer stays valid
    // throughout the call. 0x05 is a small integer that is its own encoding.
    auto back = zel::utility::deserializeNop<WithOptional>(Bytes{0xB9, 0x02, 0x05, 0xBE}.data(), 4);
    EXPECT_EQ(back.a, 5);
    EXPECT_FALSE(back.b.has_value());
}

TEST(Serialization, VariantIndexAndValue) {
    using V = std::variant<std::int32_t, std::string>;
    // The index of the held alternative precedes its value: the string is alternative 1.
    EXPECT_EQ(zel::utility::serializeNop(V{std::string("x")}), (Bytes{0xB8, 0x01, 0xBD, 0x01, 'x'}));
    V v;
    zel::utility::deserializeNop(Bytes{0xB8, 0x00, 0x07}, v);
    EXPECT_EQ(std::get<std::int32_t>(v), 7);

    // With two alternatives, 2 is the first index too high, while 0xFF decodes as -1 and tests the
    // lower bound.
    const Bytes badIndices[] = {{0xB8, 0x02, 0x07}, {0xB8, 0xFF, 0x07}};
    for(const auto& bytes : badIndices) {
        try {
            zel::utility::deserializeNop(bytes, v);
            ADD_FAILURE() << "accepted a variant index out of range";
        } catch(const zel::utility::NopDecodeError& e) {
            EXPECT_STREQ(e.what(), "Unexpected Variant Type");
        }
    }
}

TEST(Serialization, ShortInputIsReadLimit) {
    // The first member is complete, 0x84 with its one byte, so the input runs out exactly where
    // the second should begin.
    const Bytes truncated{0xB9, 0x02, 0x84, 0xC8};
    try {
        zel::utility::deserializeNop<WithOptional>(truncated.data(), truncated.size());
        ADD_FAILURE() << "decoded past the end";
    } catch(const zel::utility::NopDecodeError& e) {
        EXPECT_STREQ(e.what(), "Read Limit Reached");
    }
    // A container length far beyond the bytes present is refused before any allocation.
    const Bytes hugeString{0xBD, 0x83, 0xFF, 0xFF, 0xFF, 0x7F};
    std::string s;
    EXPECT_THROW(zel::utility::deserializeNop(hugeString, s), zel::utility::NopDecodeError);
}

TEST(Serialization, JsonOptionalIsNull) {
    nlohmann::json j = std::optional<int>{};
    EXPECT_TRUE(j.is_null());
    j = std::optional<int>{4};
    EXPECT_EQ(j, 4);
    EXPECT_EQ(nlohmann::json(nullptr).get<std::optional<int>>(), std::nullopt);
}
