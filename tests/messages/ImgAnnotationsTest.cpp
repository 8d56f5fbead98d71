// The image annotations message and its link form.
#include <gtest/gtest.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"

using namespace zel;
using zel::test::bytes;
using zel::test::hex;

// Six members follow B9 06. The two B9 02 00 00 groups are timestamps at zero, BA 00 is an
// annotation list with no entries, and the last BE is the transformation that is not set.
TEST(ImgAnnotations, EmptyMessage) {
    ImgAnnotations message;
    std::vector<std::uint8_t> metadata = {1};
    DatatypeEnum tag{};
    message.serialize(metadata, tag);
    EXPECT_EQ(hex(metadata), "B9 06 00 B9 02 00 00 B9 02 00 00 BE BA 00 BE");
    EXPECT_EQ(tag, DatatypeEnum::ImgAnnotations);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(message.getVisualizationMessage()));
    EXPECT_TRUE(message.serializeProto(true).size() > 0) << "timestamps are always written";
}

TEST(ImgAnnotations, RecordEncodings) {
    struct Case {
        std::vector<std::uint8_t> encoded;
        const char* expected;
    };
    PointsAnnotation strip;
    strip.type = PointsAnnotationType::LINE_STRIP;
    TextAnnotation hi;
    hi.text = "hi";
    // Floats are written as 88 and four bytes, low byte first: 1.0 is 0x3F800000, hence 00 00 80
    // 3F. Strings are BD, the length and the characters, with no closing zero.
    const Case cases[] = {
        {utility::serializeNop(Point2f(1.0f, 2.0f)), "B9 04 88 00 00 80 3F 88 00 00 00 40 00 00"},
        {utility::serializeNop(Color(1, 0, 0, 1)), "B9 04 88 00 00 80 3F 88 00 00 00 00 88 00 00 00 00 88 00 00 80 3F"},
        {utility::serializeNop(std::string("hi")), "BD 02 68 69"},
        {utility::serializeNop(std::string()), "BD 00"},
    };
    for(const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.expected);
    // Eight characters are three bytes of hex: structure, six members, and LINE_STRIP as 3.
    EXPECT_EQ(hex(utility::serializeNop(strip)).substr(0, 8), "B9 06 03");
    const std::string text = hex(utility::serializeNop(hi));
    EXPECT_NE(text.find("BD 02 68 69 88 00 00 40 41"), std::string::npos) << "text, then font size 12.0";
    EXPECT_EQ(CircleAnnotation().thickness, 1.0f);
    EXPECT_EQ(PointsAnnotation().thickness, 1.0f);
    EXPECT_EQ(TextAnnotation().fontSize, 12.0f);
}

TEST(ImgAnnotations, FullMessageRoundTrip) {
    ImgAnnotations message;
    // 128 is the smallest count that does not fit in a single byte, so it is written as 80 80, the
    // prefix and then the value. With 127 sets the longer form would go untested.
    message.annotations.resize(128);
    CircleAnnotation circle;
    circle.position = Point2f(0.5f, 0.5f, true);
    circle.diameter = 10;
    circle.outlineColor = Color(0, 1, 0, 1);
    message.annotations[0].circles.push_back(circle);
    PointsAnnotation loop;
    loop.type = PointsAnnotationType::LINE_LOOP;
    loop.points = {Point2f(1, 2), Point2f(3, 4)};
    loop.outlineColors = {Color(1, 1, 1, 1)};
    message.annotations[1].points.push_back(loop);
    TextAnnotation label;
    label.text = "label";
    message.annotations[2].texts.push_back(label);
    std::vector<std::uint8_t> metadata;
    DatatypeEnum tag{};
    message.serialize(metadata, tag);
    EXPECT_EQ(hex(metadata).substr(0, 44), "B9 06 00 B9 02 00 00 B9 02 00 00 BE BA 80 80") << "128 sets";
    EXPECT_EQ(metadata.back(), 0xBE);

    ImgTransformation t;
    t.setSourceSize(640, 480).setSize(320, 240);
    message.transformation = t;
    message.serialize(metadata, tag);
    const auto alone = utility::serializeNop(t);
    // Comparing from the back shows that the transformation is the last member and that no byte
    // follows it.
    EXPECT_TRUE(std::equal(alone.rbegin(), alone.rend(), metadata.rbegin())) << "the transformation replaces the final BE";

    ImgAnnotations decoded;
    utility::deserializeNop(metadata, decoded);
    // Must stop the test on a mismatch, because the lines below index the first three sets.
    ASSERT_EQ(decoded.annotations.size(), 128u);
    // Each of the three sets holds a different kind of annotation, so a mix-up between circles,
    // points and texts in the decoder would show.
    EXPECT_TRUE(decoded.annotations[0].circles[0].position.hasNormalized);
    EXPECT_EQ(decoded.annotations[1].points[0].type, PointsAnnotationType::LINE_LOOP);
    EXPECT_EQ(decoded.annotations[1].points[0].points[1].y, 4.0f);
    EXPECT_EQ(decoded.annotations[2].texts[0].text, "label");
    ASSERT_TRUE(decoded.transformation);
    EXPECT_EQ(decoded.transformation->getSize().first, 320u);

    auto seven = metadata;
    // The count is raised from 6 to 7 without adding a member; the decoder must refuse a structure
    // whose count is not its own.
    seven[1] = 0x07;
    EXPECT_THROW(utility::deserializeNop(seven, decoded), utility::NopDecodeError);
}
