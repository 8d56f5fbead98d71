// Offset views of the image manipulation engine: clamping of offsets, growth and sharing.
#include <gtest/gtest.h>

#include "pipeline/node/host/manip/OffsetMemory.hpp"
#include "zelvio/utility/VectorMemory.hpp"

namespace {

using zel::impl::_ImageManipMemory;

// Offsets are clamped to the size. With 100 bytes and offset 30, 70 bytes remain and byte 40 is at
// index 10 of the offset data. offset(10) adds to the current offset, 30 + 10 = 40.
TEST(ImageManipMemory, OffsetsClampAndViewsShareBytes) {
    _ImageManipMemory memory(100);
    memory.getData()[40] = 7;
    memory.setOffset(30);
    EXPECT_EQ(memory.getOffsetData().size(), 70u);
    EXPECT_EQ(memory.getOffsetData()[10], 7);
    auto view = memory.offset(10);
    EXPECT_EQ(view->getOffset(), 40u);
    view->getOffsetData()[0] = 9;
    EXPECT_EQ(memory.getData()[40], 9) << "views made with offset share the bytes";
    memory.setOffset(200);
    EXPECT_EQ(memory.getOffset(), 100u);
    EXPECT_TRUE(memory.getOffsetData().empty());

    _ImageManipMemory other(100);
    other.setOffset(95);
    // 95 + 10 = 105 is past the end, so the view stops at 100 and is empty.
    EXPECT_EQ(other.offset(10)->getOffset(), 100u);
    EXPECT_TRUE(other.offset(10)->getOffsetData().empty());
}

TEST(ImageManipMemory, ResizingKeepsBytesAndNeverUnderflowsTheOffsetRange) {
    _ImageManipMemory memory(100);
    memory.getData()[5] = 1;
    memory.setOffset(30);
    // This view has to be made before the growth, as it shows which vector it holds afterwards.
    auto earlier = memory.offset(0);
    memory.setSize(50);
    EXPECT_EQ(memory.getOffsetData().size(), 20u);
    memory.setSize(300);
    EXPECT_EQ(memory.getMaxSize(), 300u);
    EXPECT_EQ(memory.getOffset(), 30u);
    EXPECT_EQ(memory.getData()[5], 1) << "the old bytes are copied to the new vector";
    memory.getData()[6] = 2;
    EXPECT_EQ(earlier->getData()[6], 0) << "a view made earlier keeps the old vector";

    // Shrinking below the offset pulls the offset back, as the converted view does; the offset range
    // is then empty instead of wrapping into a huge span.
    memory.setSize(10);
    // 10 - 30 in unsigned arithmetic would be a huge length, so the offset is moved to 10.
    EXPECT_EQ(memory.getOffset(), 10u);
    EXPECT_EQ(memory.getOffsetData().size(), 0u);
    // The offset stays at 10 and does not return to 30, so 120 - 10 = 110 bytes remain.
    memory.setSize(120);
    EXPECT_EQ(memory.getOffsetData().size(), 110u) << "growing again after a shrink copies no more than fits";
}

TEST(ConvertedOffsetMemory, ViewsOfAnyPayload) {
    EXPECT_THROW(zel::ConvertedOffsetMemory(nullptr), std::invalid_argument);
    try {
        zel::ConvertedOffsetMemory view(nullptr);
    } catch(const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ConvertedOffsetMemory requires non-null memory");
    }
    auto payload = std::make_shared<zel::VectorMemory>(64);
    zel::ConvertedOffsetMemory view(payload);
    view.setOffset(16);
    EXPECT_EQ(view.getOffsetData().size(), 48u);
    // Equal addresses show that the view points into the payload and copies nothing.
    EXPECT_EQ(view.getOffsetData().data(), payload->data() + 16);
    // Resizing the view resizes the payload itself, which affects every other holder of it. The
    // offset of 16 is pulled back to 8.
    view.setSize(8);
    EXPECT_EQ(payload->size(), 8u);
    EXPECT_EQ(view.getOffset(), 8u);
    EXPECT_TRUE(view.getOffsetData().empty());
    EXPECT_EQ(view.offset(100)->getOffset(), 8u);
}

}  // namespace
