// The result messages' writer against libnop's own stream writer (mirrorBytes), and its growth when
// writes go past what was announced, which libnop's exact sizes never cause in a message.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BetaTestSupport.hpp"
#include "utility/SizedVectorWriter.hpp"

namespace zel {
namespace {

using namespace test;

// Holds one member of each shape the writer has to handle: text, a list of numbers, raw bytes and
// a value that may be absent.
struct Mixed {
    std::string name;
    std::vector<float> values;
    std::vector<std::uint8_t> blob;
    std::optional<std::int64_t> stamp;
    // Members are serialized in the order listed here, and one left out would silently drop out of
    // the comparison.
    NOP_STRUCTURE(Mixed, name, values, blob, stamp);
};

struct EncodingCase {
    const char* reason;
    Mixed value;
};

TEST(SizedVectorWriter, WritesWhatLibnopsStreamWriterWrites) {
    const std::vector<EncodingCase> cases = {
        {"all empty: empty ranges come with null pointers", {}},
        {"a long string is one range write", {std::string(300, 'x'), {}, {}, std::nullopt}},
        {"numbers one by one, each prefix a byte write", {"k", {0.5f, -1.0f, 3.25e7f}, {}, std::int64_t{-5000000000}}},
        {"a byte list is one range after its length", {"", {}, Bytes(1000, 0xAB), std::int64_t{1}}},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(utility::serializeNopSized(c.value), mirrorBytes(c.value)) << c.reason;
    }
}

TEST(SizedVectorWriter, GrowsPastWhatWasAnnounced) {
    utility::SizedVectorWriter writer;
    Bytes expected;
    // Only 3 bytes are announced, yet 40 + 700 + 5 = 745 follow. The single writes, the range and
    // the padding each have to extend the buffer and keep what is already in it.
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
    // Skipping nothing still has to succeed and add no byte, which is why expected is not extended
    // here.
    ASSERT_TRUE(writer.Skip(0));
    EXPECT_EQ(writer.take(), expected);
    EXPECT_TRUE(writer.take().empty()) << "the writer is empty once its bytes are taken";
}

}  // namespace
}  // namespace zel
