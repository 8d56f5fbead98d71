// Colour-depth pairs: frames typed by their own datatype, placeholders in the link form.
#include <gtest/gtest.h>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/RGBDData.hpp"

namespace zel {
namespace {

TEST(RGBDData, FramesAreSharedAndTypedByTheirDatatype) {
    RGBDData rgbd;
    EXPECT_FALSE(rgbd.getRGBFrame().has_value());
    EXPECT_EQ(rgbd.getDatatype(), DatatypeEnum::RGBDData);
    auto color = std::make_shared<ImgFrame>();
    auto depth = std::make_shared<EncodedFrame>();
    rgbd.setRGBFrame(color);
    rgbd.setDepthFrame(depth);
    const auto gotColor = rgbd.getRGBFrame();
    // Index 0 of the variant is an ImgFrame and index 1 an EncodedFrame, so std::get throws if a
    // frame comes back as the other kind.
    ASSERT_EQ(gotColor->index(), 0U);
    EXPECT_EQ(std::get<0>(*gotColor).get(), color.get());
    EXPECT_EQ(std::get<1>(*rgbd.getDepthFrame()).get(), depth.get());
    // Setting a null pointer clears the frame: the getter then reports no value rather than a
    // variant holding null.
    rgbd.setRGBFrame(std::shared_ptr<ImgFrame>());
    EXPECT_FALSE(rgbd.getRGBFrame().has_value());
    EXPECT_EQ(color.use_count(), 2);  // the message let go; only the variant read above still shares it

    // Assigns the field directly, past the typed setters. A plain Buffer is neither frame kind, so
    // the getter has to notice it when it reads.
    rgbd.depthFrame = std::make_shared<Buffer>();
    try {
        rgbd.getDepthFrame();
        ADD_FAILURE();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unhandled frame type in RGBDData depth frame variant");
    }
}

TEST(RGBDData, LinkFormLeavesTheFramesOut) {
    RGBDData with;
    with.setRGBFrame(std::make_shared<ImgFrame>());
    with.setDepthFrame(std::make_shared<ImgFrame>());
    with.sequenceNum = 4;
    RGBDData without;
    without.sequenceNum = 4;
    std::vector<std::uint8_t> a, b;
    DatatypeEnum tag{};
    with.serialize(a, tag);
    without.serialize(b, tag);
    EXPECT_EQ(tag, DatatypeEnum::RGBDData);
    EXPECT_EQ(a, b);
    // The two BE after the field count stand for colour and depth, and they are nil whether or not
    // a frame is set. The rest is both timestamps, the absent system time and sequence 4.
    EXPECT_EQ(test::hex(a), "B9 06 BE BE B9 02 00 00 B9 02 00 00 BE 04");
    const auto back = test::relink(with);
    // The receiving side sees no frame even though one was set before sending; the sequence number
    // does arrive.
    EXPECT_FALSE(back.getRGBFrame().has_value());
    EXPECT_EQ(back.sequenceNum, 4);
}

}  // namespace
}  // namespace zel
