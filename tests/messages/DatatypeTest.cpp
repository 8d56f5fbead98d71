// The tag hierarchy that port linking relies on.
#include <gtest/gtest.h>

#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"

using zel::DatatypeEnum;
using zel::isDatatypeSubclassOf;

// The relation is strict and already closed over its chains. A tag is not its own subclass, since
// (0, 0) fails c >= 1, and grandparents count: 52 lists both 9 and 10 although 9 is itself a
// parent of 10. A new tag needs the loop bounds raised and, if it has a parent beyond 0 and 1, a
// new term here.
TEST(DatatypeHierarchy, CompleteRelation) {
    // Every pair of tags against the relation written out independently.
    const std::vector<int> transformable = {4, 9, 10, 17, 18, 32, 55, 56, 57, 58, 59, 60};
    for(int p = 0; p <= 77; ++p) {
        for(int c = 0; c <= 77; ++c) {
            bool expected = (p == 0 && c >= 1) || (p == 1 && c >= 2)
                            || (p == 52 && std::find(transformable.begin(), transformable.end(), c) != transformable.end())
                            || (p == 9 && c == 10) || (p == 30 && c == 75);
            EXPECT_EQ(isDatatypeSubclassOf(static_cast<DatatypeEnum>(p), static_cast<DatatypeEnum>(c)), expected) << p << " " << c;
        }
    }
}

TEST(DatatypeHierarchy, NamedCasesAndUnknownTags) {
    EXPECT_FALSE(isDatatypeSubclassOf(DatatypeEnum::ImgFrame, DatatypeEnum::ImgFrame));
    EXPECT_FALSE(isDatatypeSubclassOf(DatatypeEnum::TransformableBuffer, DatatypeEnum::ImgFrame));
    EXPECT_TRUE(isDatatypeSubclassOf(DatatypeEnum::TransformableBuffer, DatatypeEnum::SpatialImgDetections));
    EXPECT_EQ(static_cast<int>(DatatypeEnum::ImgAnnotations), 35);
    EXPECT_EQ(static_cast<int>(DatatypeEnum::TransformableBuffer), 52);
    EXPECT_EQ(static_cast<int>(DatatypeEnum::MultiDeviceCalibrationResult), 77);
    // 78 is one past the last tag and -1 one before the first, so both ends of the range are tried
    // as parents.
    for(int bad : {78, -1}) {
        try {
            isDatatypeSubclassOf(static_cast<DatatypeEnum>(bad), DatatypeEnum::Buffer);
            // Reached only when the call returns without throwing.
            FAIL() << bad;
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Parent datatype not found in hierarchy");
        }
    }
    // An unknown child is answered with false, while an unknown parent throws.
    EXPECT_FALSE(isDatatypeSubclassOf(DatatypeEnum::Buffer, static_cast<DatatypeEnum>(78)));
}
