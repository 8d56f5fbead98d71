// Nearest-neighbour resizing against OpenCV's resize with INTER_NEAREST (bytes and floats), and the
// sigmoid, box crop and RF-DETR mask chain on small hand-made masks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "zelvio/beta/utilities/MaskUtils.hpp"

using zel::beta::utilities::MaskUtils;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reference result for the comparisons below. Any element type other than float is treated as
// CV_8U, so T has to be float or a one-byte unsigned type.
template <typename T>
std::vector<T> openCvResize(const std::vector<T>& source, int sourceHeight, int sourceWidth, int targetHeight, int targetWidth) {
    const int type = std::is_same<T, float>::value ? CV_32F : CV_8U;
    // This Mat wraps the vector's memory without copying it, so the source must outlive the call.
    // The constructor takes a non-const pointer, hence the cast; resize only reads from its input.
    const cv::Mat input(sourceHeight, sourceWidth, type, const_cast<T*>(source.data()));
    cv::Mat output;
    // cv::Size takes the width first, the reverse of this helper's height-first parameters. The
    // zero scale factors make OpenCV derive them from the two sizes.
    cv::resize(input, output, cv::Size(targetWidth, targetHeight), 0, 0, cv::INTER_NEAREST);
    // Copying total() elements from the first row's pointer relies on the rows lying back to back,
    // which holds for a matrix that resize has just allocated.
    return std::vector<T>(output.ptr<T>(), output.ptr<T>() + output.total());
}

TEST(ResizeNearest, AgreesWithOpenCv) {
    // Up, down, odd ratios and one-sided changes.
    const int sizes[][4] = {{2, 2, 4, 4}, {4, 4, 2, 2}, {1, 3, 1, 2}, {3, 7, 11, 5}, {160, 160, 640, 480}, {138, 138, 97, 431}, {5, 1, 5, 9}};
    // The fixed seed gives the same data on every run.
    std::mt19937 random(3);
    for(const auto& s : sizes) {
        Bytes bytes(static_cast<std::size_t>(s[0] * s[1]));
        std::vector<float> floats(bytes.size());
        for(std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(random());
            // Bytes have only 256 distinct values, so a 160 x 160 mask must repeat some and a
            // wrong source cell could go unnoticed. The wider range of the floats makes such a hit
            // far less likely. Exact equality is fair for both, because nearest-neighbour resizing
            // copies values and never blends them.
            floats[i] = static_cast<float>(random()) / 1000.0f;
        }
        const auto h = static_cast<std::uint64_t>(s[0]);
        const auto w = static_cast<std::uint64_t>(s[1]);
        const auto th = static_cast<std::uint64_t>(s[2]);
        const auto tw = static_cast<std::uint64_t>(s[3]);
        EXPECT_EQ(MaskUtils::resizeNearest(bytes, h, w, th, tw), openCvResize(bytes, s[0], s[1], s[2], s[3])) << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
        EXPECT_EQ(MaskUtils::resizeNearest(floats, h, w, th, tw), openCvResize(floats, s[0], s[1], s[2], s[3])) << s[0] << "x" << s[1] << " to " << s[2] << "x" << s[3];
    }
}

TEST(ResizeNearest, WorkedCases) {
    // The source index is the target index times source size over target size, rounded down. Going
    // from 2 to 4 reads 0, 0, 1, 1; from 4 to 2 reads 0, 2; from 3 to 2 reads 0 and 1, as 1.5
    // rounds down. An empty target gives an empty result, not an error.
    EXPECT_EQ(MaskUtils::resizeNearest(Bytes{1, 2, 3, 4}, 2, 2, 4, 4), (Bytes{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    EXPECT_EQ(MaskUtils::resizeNearest(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 4, 4, 2, 2), (Bytes{0, 2, 8, 10}));
    EXPECT_EQ(MaskUtils::resizeNearest(Bytes{7, 8, 9}, 1, 3, 1, 2), (Bytes{7, 8}));
    EXPECT_TRUE(MaskUtils::resizeNearest(Bytes{1}, 1, 1, 0, 5).empty());
}

TEST(ResizeNearest, RefusesBadSources) {
    EXPECT_THAT([] { MaskUtils::resizeNearest(Bytes{}, 0, 3, 2, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("Nearest-neighbor resize requires a non-empty source mask.")));
    EXPECT_THAT([] { MaskUtils::resizeNearest(std::vector<float>{1, 2, 3}, 2, 2, 2, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("Mask size 3 does not match the mask shape (2, 2).")));
    // A shape whose product wraps to the list size is still refused.
    EXPECT_THROW(MaskUtils::resizeNearest(Bytes{}, std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, 1), std::runtime_error);
}

// A target of more values than one message carries is refused before anything is allocated: before,
// a row of 2^33 columns made a column table of 64 GiB first.
TEST(ResizeNearest, RefusesTargetsLargerThanAMessage) {
    struct Case {
        const char* why;
        std::uint64_t height, width;
    };
    // 65537 * 65537 is 4295098369, which fits in 64 bits but not in 32. The last product wraps to
    // 0, so a limit tested on the multiplied value alone would let it through.
    const std::vector<Case> cases{
        {"one row of 2^33 columns", 1, std::uint64_t{1} << 33},
        {"one value past the limit", 65537, 65537},
        {"a product that wraps 64 bits", std::uint64_t{1} << 32, std::uint64_t{1} << 32},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string error = "Nearest-neighbor resize target (" + std::to_string(c.height) + ", " + std::to_string(c.width) + ") is too large.";
        // The source is a valid 1 x 2 mask, so only the target can cause the refusal. Both element
        // types are tried because each is a separate call with its own list type.
        EXPECT_THAT([&] { MaskUtils::resizeNearest(Bytes{1, 2}, 1, 2, c.height, c.width); }, ThrowsMessage<std::runtime_error>(StrEq(error)));
        EXPECT_THAT([&] { MaskUtils::resizeNearest(std::vector<float>{1, 2}, 1, 2, c.height, c.width); }, ThrowsMessage<std::runtime_error>(StrEq(error)));
    }
}

TEST(Sigmoid, StableAtBothEnds) {
    EXPECT_EQ(MaskUtils::sigmoid(0.0f), 0.5f);
    // exp(100) overflows a float, so 1 / (1 + exp(-x)) would give exactly 0 here. The true value,
    // about 3.8e-44, is still representable as a subnormal float, and the result has to stay above
    // 0.
    const float low = MaskUtils::sigmoid(-100.0f);
    EXPECT_GT(low, 0.0f);
    EXPECT_FALSE(std::isnan(low));
    EXPECT_EQ(MaskUtils::sigmoid(100.0f), 1.0f);
    EXPECT_EQ(MaskUtils::sigmoid(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_TRUE(std::isnan(MaskUtils::sigmoid(std::numeric_limits<float>::quiet_NaN())));
}

TEST(CropMask, KeepsHalfOpenBoxRange) {
    std::vector<float> mask(16, 1.0f);
    // The box is centre and size: 2 - 1 to 2 + 1 covers columns and rows 1 and 2, with 3 excluded.
    MaskUtils::cropMask(mask, 4, 4, {2, 2, 2, 2});
    const std::vector<float> expected{0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(mask, expected);

    std::vector<float> zeroWidth(16, 1.0f);
    // Width 0 gives the empty range 2 to 2, so the whole mask is cleared even though the height
    // spans every row.
    MaskUtils::cropMask(zeroWidth, 4, 4, {2, 2, 0, 4});
    EXPECT_EQ(zeroWidth, std::vector<float>(16, 0.0f));

    std::vector<float> wrong(5, 1.0f);
    EXPECT_THAT([&] { MaskUtils::cropMask(wrong, 2, 2, {1, 1, 2, 2}); },
                ThrowsMessage<std::runtime_error>(StrEq("Mask size 5 does not match the mask shape (2, 2).")));
    // The size is checked before anything is written, so a refused mask keeps its values.
    EXPECT_EQ(wrong, std::vector<float>(5, 1.0f));
}

TEST(RfdetrMask, ThresholdCropAndResize) {
    // Logit 0 is probability 0.5: equal to the threshold gives 0.
    const std::vector<float> logits{0.0f, 5.0f, 5.0f, -5.0f};
    // The box is centre and size as fractions of the mask, so this one covers all of it and only
    // the threshold decides: logits of 5 give about 0.993 and pass, -5 gives about 0.007 and
    // fails. In the next case the threshold 0.4 lets logit 0 pass, and the box spans 0 to 0.5,
    // which is column 0 of 2.
    EXPECT_EQ(MaskUtils::processSingleMaskRfdetr(logits, 2, 2, 0.5f, {0.5f, 0.5f, 1.0f, 1.0f}, 2, 2), (Bytes{0, 1, 1, 0}));
    // Only the left column inside the box; doubled on output.
    EXPECT_EQ(MaskUtils::processSingleMaskRfdetr(logits, 2, 2, 0.4f, {0.25f, 0.5f, 0.5f, 1.0f}, 4, 4),
              (Bytes{1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST(RfdetrMask, ChecksShape) {
    const std::vector<float> logits{0.0f, 1.0f, 2.0f};
    EXPECT_THAT([&] { MaskUtils::processSingleMaskRfdetr(logits, 2, 2, 0.5f, {0.5f, 0.5f, 1.0f, 1.0f}, 2, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("RF-DETR mask logits size 3 does not match the mask shape (2, 2).")));
    // 0 x 4 equals the size of the empty span, so the size comparison alone would accept it; the
    // zero height needs its own check.
    EXPECT_THAT([&] { MaskUtils::processSingleMaskRfdetr(zel::span<const float>(), 0, 4, 0.5f, {0.5f, 0.5f, 1.0f, 1.0f}, 2, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("RF-DETR mask logits should have a non-empty (H, W) shape.")));
}

}  // namespace
