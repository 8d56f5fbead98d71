// Transformable messages: the optional transformation, the generic message and its link form.
#include <gtest/gtest.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/TransformableBuffer.hpp"

using namespace zel;
using zel::test::hex;

namespace {

// A kind built the way every library kind is: Buffer first, then the CRTP base of itself.
class Boxes : public Buffer, public TransformableCRTP<Boxes> {
   public:
    void transformToInternal(const ImgTransformation& target) override {
        // The box is remapped first, because this step needs the old transformation; replacing it
        // earlier would map from the target to itself. The message must already have a
        // transformation, as the optional is dereferenced unchecked.
        box = transformation->remapRectTo(target, box);
        transformation = target;
    }
    RotatedRect box;
};

// Source and current size are equal, so the mapping is an identity until a step is added.
ImgTransformation imageOf(std::size_t w, std::size_t h) {
    ImgTransformation t;
    t.setSourceSize(w, h).setSize(w, h);
    return t;
}

}  // namespace

TEST(TransformableBuffer, DefaultsAndLinkForm) {
    TransformableBuffer message;
    EXPECT_FALSE(message.getTransformation());
    std::vector<std::uint8_t> metadata;
    DatatypeEnum tag{};
    message.serialize(metadata, tag);
    // The last byte, BE, stands for the absent transformation; the twelve bytes before it stay the
    // same once one is set.
    EXPECT_EQ(hex(metadata), "B9 05 00 B9 02 00 00 B9 02 00 00 BE BE");
    EXPECT_EQ(tag, DatatypeEnum::TransformableBuffer);

    const auto t = imageOf(640, 480);
    message.setTransformation(t);
    message.serialize(metadata, tag);
    const auto alone = utility::serializeNop(t);
    // Twelve leading bytes plus the transformation encoded on its own, with no wrapper around the
    // optional's value.
    ASSERT_EQ(metadata.size(), 12u + alone.size());
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), metadata.begin() + 12)) << "the transformation replaces the last BE";
    EXPECT_EQ(metadata[12], 0xB9);
    EXPECT_EQ(metadata[13], 0x0C);

    TransformableBuffer decoded;
    utility::deserializeNop(metadata, decoded);
    ASSERT_TRUE(decoded.getTransformation());
    EXPECT_TRUE(decoded.getTransformation()->isEqualTransformation(t));
}

TEST(TransformableBuffer, TransformationIsACopyAndTransformToThrows) {
    TransformableBuffer message;
    message.setTransformation(imageOf(10, 10));
    message.setTransformation(imageOf(20, 20));
    // Changing the copy's size must not show up in the message, which keeps 20.
    auto copy = *message.getTransformation();
    EXPECT_EQ(copy.getSize().first, 20u) << "the second value wins";
    copy.setSize(1, 1);
    EXPECT_EQ(message.getTransformation()->getSize().first, 20u);

    // For the generic message this call leaves the transformation untouched, while the public
    // transformTo() throws.
    message.transformToInternal(imageOf(5, 5));
    EXPECT_EQ(message.getTransformation()->getSize().first, 20u);
    try {
        message.transformTo(imageOf(5, 5));
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TransformableBuffer::transformTo() is not implemented for this message.", 0), 0u);
    }
}

TEST(TransformableCRTP, TransformToReturnsRemappedCopy) {
    Boxes boxes;
    boxes.setData(std::vector<std::uint8_t>{1, 2, 3});
    boxes.setTransformation(imageOf(640, 480));
    boxes.box = RotatedRect(Point2f(320, 240), Size2f(64, 48), 0);
    auto half = imageOf(640, 480);
    // Halving takes the centre from 320 to 160 and the height from 48 to 24.
    half.addScale(0.5f, 0.5f);
    const Boxes moved = boxes.transformTo(half);
    EXPECT_NEAR(moved.box.center.x, 160, 1e-3);
    EXPECT_NEAR(moved.box.size.height, 24, 1e-3);
    EXPECT_NEAR(boxes.box.center.x, 320, 1e-3) << "the message itself is unchanged";
    EXPECT_EQ(moved.data, boxes.data) << "the copy shares the payload";
}
