// Plane layouts of engine frames: the destination rules, source derivations and sizes.
#include <gtest/gtest.h>

#include "pipeline/node/host/manip/FrameSpecs.hpp"

namespace {

using namespace zel::impl;
using Type = zel::ImgFrame::Type;

// A stride or offset of 0 stands for not given; getSrcFrameSpecs then derives it from the size and
// type.
zel::ImgFrame::Specs specsOf(Type type, std::uint32_t w, std::uint32_t h, std::uint32_t stride = 0, std::uint32_t p2 = 0, std::uint32_t p3 = 0) {
    zel::ImgFrame::Specs s;
    s.type = type;
    s.width = w;
    s.height = h;
    s.stride = stride;
    s.p2Offset = p2;
    s.p3Offset = p3;
    return s;
}

TEST(FrameSpecs, DestinationLayoutsAndSizes) {
    // The 1080 rows are padded to 1088, which puts chroma at 1920 * 1088 = 2088960. NV12 has two
    // planes, so the third stride stays 0.
    const auto nv12 = getDstFrameSpecs(1920, 1080, Type::NV12);
    EXPECT_EQ(nv12.p1Stride, 1920u);
    EXPECT_EQ(nv12.p2Stride, 1920u);
    EXPECT_EQ(nv12.p2Offset, 2088960u);
    EXPECT_EQ(nv12.p3Stride, 0u);
    EXPECT_EQ(getAlignedOutputFrameSize(Type::NV12, 1920, 1080), 2088960u + 1044480u);

    // Width 300 is padded to 384 and 200 rows to 224, so the second plane starts at 384 * 224 =
    // 86016. The chroma width of 150 is padded to 256 over 112 rows, and 86016 + 256 * 112 =
    // 114688 starts the third.
    const auto yuv = getDstFrameSpecs(300, 200, Type::YUV420p);
    EXPECT_EQ(yuv.p1Stride, 384u);
    EXPECT_EQ(yuv.p2Offset, 86016u);
    EXPECT_EQ(yuv.p2Stride, 256u);
    EXPECT_EQ(yuv.p3Offset, 114688u);

    const auto planar = getDstFrameSpecs(300, 200, Type::RGB888p);
    EXPECT_EQ(planar.p1Stride, 300u);
    EXPECT_EQ(planar.p2Offset, 60000u);
    EXPECT_EQ(planar.p3Offset, 120000u);
    // The aligned size counts padded planes, 3 * 384 * 224 = 258048, although the layout above is
    // packed into 180000 bytes. It is an upper bound for a buffer, not the exact size.
    EXPECT_EQ(getAlignedOutputFrameSize(Type::RGB888p, 300, 200), 258048u);
    // An unsupported type gives 0 here, while getDstFrameSpecs throws for it.
    EXPECT_EQ(getAlignedOutputFrameSize(Type::YUV422i, 300, 200), 0u);

    // Both sides are odd, so the rounding of halved chroma planes is covered as well. A layout
    // larger than the aligned size would overrun a buffer allocated from it.
    for(Type t : {Type::YUV420p, Type::NV12, Type::RGB888p, Type::BGR888i, Type::RAW16, Type::GRAY8}) {
        EXPECT_LE(getFrameSize(t, getDstFrameSpecs(641, 479, t)), getAlignedOutputFrameSize(t, 641, 479)) << static_cast<int>(t);
    }
    try {
        getDstFrameSpecs(10, 10, Type::YUV422i);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Frame type not supported");
    }
}

TEST(FrameSpecs, SourceLayoutsFromFrameSpecs) {
    EXPECT_EQ(getSrcFrameSpecs(specsOf(Type::BGR888i, 1000, 10)).p1Stride, 3000u) << "stride 0 becomes the packed row";
    EXPECT_EQ(getSrcFrameSpecs(specsOf(Type::BGR888i, 1000, 10, 4000)).p1Stride, 4000u);
    // A derived source offset is stride * height with no row padding, unlike the destination
    // layout.
    EXPECT_EQ(getSrcFrameSpecs(specsOf(Type::NV12, 640, 480, 640)).p2Offset, 640u * 480u);
    const auto yuv = getSrcFrameSpecs(specsOf(Type::YUV420p, 640, 480, 640));
    EXPECT_EQ(yuv.p2Offset, 307200u);
    EXPECT_EQ(yuv.p3Offset, 307200u + 76800u);
    // The chroma stride is the plane size divided by its rows, 76800 / 240 = 320.
    EXPECT_EQ(yuv.p2Stride, 76800u / 240u);
    const auto same = getSrcFrameSpecs(specsOf(Type::GRAY8, 100, 10, 128));
    EXPECT_EQ(getCcDstFrameSpecs(same, Type::GRAY8, Type::GRAY8).p1Stride, 128u);
    EXPECT_EQ(getCcDstFrameSpecs(same, Type::GRAY8, Type::RAW8).p1Stride, 128u);

    try {
        getSrcFrameSpecs(specsOf(Type::YUV422i, 10, 10));
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Frame type 0 not supported");
    }
    // Chroma planes of frames under 2 pixels would be empty: refused, no division by zero.
    for(auto [w, h] : {std::pair{1u, 480u}, std::pair{640u, 1u}, std::pair{0u, 0u}}) {
        for(Type t : {Type::NV12, Type::YUV420p}) {
            try {
                getSrcFrameSpecs(specsOf(t, w, h));
                ADD_FAILURE() << w << "x" << h;
            } catch(const std::runtime_error& e) {
                // The message also holds the type and size, which vary here, so a fixed part is
                // searched for.
                EXPECT_NE(std::string(e.what()).find("needs at least 2 x 2 pixels"), std::string::npos) << e.what();
            }
        }
    }
    int planes = 0;
    float bpp = 0;
    EXPECT_TRUE(getFrameTypeInfo(Type::YUV400p, planes, bpp));
    EXPECT_FALSE(getFrameTypeInfo(Type::YUV422i, planes, bpp));
    // planes is 3 even though the last call returned false, so callers must go by the return
    // value.
    EXPECT_EQ(planes, 3);
}

}  // namespace
