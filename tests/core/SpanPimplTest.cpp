// zel::span bounds and the copyable implementation holder.
#include <gtest/gtest.h>

#include "zelvio/utility/Pimpl.hpp"
#include "zelvio/utility/span.hpp"

TEST(Span, ViewsAndBounds) {
    std::vector<std::uint8_t> bytes{1, 2, 3, 4};
    zel::span<std::uint8_t> s(bytes);
    zel::span<const std::uint8_t> c = s;
    EXPECT_EQ(c.size(), 4u);
    EXPECT_EQ(s.subspan(1, 2)[1], 3);
    // An offset equal to the size is valid and gives an empty view; 5 is the first offset refused.
    EXPECT_EQ(s.subspan(4).size(), 0u);
    EXPECT_THROW(s.subspan(3, 2), std::out_of_range);
    EXPECT_THROW(s.subspan(5), std::out_of_range);
    // 1 + SIZE_MAX wraps to 0, which a plain comparison of the sum with the size would accept.
    EXPECT_THROW(s.subspan(1, SIZE_MAX), std::out_of_range) << "offset + count must not wrap";
    zel::span<std::uint8_t> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data(), nullptr);
}

namespace {
struct Impl {
    std::vector<int> values;
};
}  // namespace

TEST(Pimpl, CopiesAreDeep) {
    auto a = zel::makePimpl<Impl>();
    a->values.push_back(1);
    auto b = a;
    b->values.push_back(2);
    EXPECT_EQ(a->values.size(), 1u);
    EXPECT_EQ(b->values.size(), 2u);
    // Moving hands over the object and leaves the source holder empty, which its boolean test
    // shows.
    auto c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c->values.size(), 2u);
}
