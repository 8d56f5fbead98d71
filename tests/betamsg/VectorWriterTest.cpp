// The library's libnop writer against libnop's own stream writer (mirrorBytes), its growth when
// writes go past what was announced, which libnop's exact sizes never cause in a message, and its
// appending after the bytes of a vector it is given.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BetaTestSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace {

using namespace test;

struct Mixed {
    std::string name;
    std::vector<float> values;
    std::vector<std::uint8_t> blob;
    std::optional<std::int64_t> stamp;
    NOP_STRUCTURE(Mixed, name, values, blob, stamp);
};

struct EncodingCase {
    const char* reason;
    Mixed value;
};

TEST(VectorWriter, WritesWhatLibnopsStreamWriterWrites) {
    const std::vector<EncodingCase> cases = {
        {"all empty: empty ranges come with null pointers", {}},
        {"a long string is one range write", {std::string(300, 'x'), {}, {}, std::nullopt}},
        {"numbers one by one, each prefix a byte write", {"k", {0.5f, -1.0f, 3.25e7f}, {}, std::int64_t{-5000000000}}},
        {"a byte list is one range after its length", {"", {}, Bytes(1000, 0xAB), std::int64_t{1}}},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(utility::serializeNop(c.value), mirrorBytes(c.value)) << c.reason;
    }
}

TEST(VectorWriter, GrowsPastWhatWasAnnounced) {
    utility::VectorWriter writer;
    Bytes expected;
    ASSERT_TRUE(writer.Prepare(3));
    for(std::uint8_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(writer.Write(i));
        expected.push_back(i);
    }
    const Bytes range(700, 0x5C);
    ASSERT_TRUE(writer.Write(range.data(), range.data() + range.size()));
    expected.insert(expected.end(), range.begin(), range.end());
    ASSERT_TRUE(writer.Skip(5, 0xEE));
    expected.insert(expected.end(), 5, 0xEE);
    ASSERT_TRUE(writer.Skip(0));
    EXPECT_EQ(writer.take(), expected);
    EXPECT_TRUE(writer.take().empty()) << "the writer is empty once its bytes are taken";
}

// Appending keeps the given bytes in front, also when the vector has spare capacity (which must not
// count as written) or the encoding outgrows what it announced.
TEST(VectorWriter, AppendsAfterTheBytesItIsGiven) {
    const Mixed value{"tail", {1.5f, 2.5f}, Bytes(10, 0x11), std::int64_t{7}};
    const Bytes encoded = mirrorBytes(value);
    struct AppendCase {
        const char* reason;
        Bytes initial;
        std::size_t spare;
    };
    const std::vector<AppendCase> cases = {
        {"nothing before", {}, 0},
        {"bytes before, no spare capacity", {0xDE, 0xAD, 0xBE}, 0},
        {"bytes before and spare capacity beyond them", {0x01, 0x02}, 4096},
    };
    for(const auto& c : cases) {
        Bytes out = c.initial;
        out.reserve(out.size() + c.spare);
        utility::serializeNop(value, out);
        Bytes expected = c.initial;
        expected.insert(expected.end(), encoded.begin(), encoded.end());
        EXPECT_EQ(out, expected) << c.reason;
    }
}

}  // namespace
}  // namespace zel
