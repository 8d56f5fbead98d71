// Segmentation masks: setters that check before changing, frames and matrices, and the per-index
// queries, which never read past the mask bytes.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

namespace zel {
namespace {

ImgFrame grayFrame(unsigned width, unsigned height, unsigned stride, std::vector<std::uint8_t> bytes) {
    ImgFrame frame;
    frame.setType(ImgFrame::Type::GRAY8);
    frame.setWidth(width);
    frame.setHeight(height);
    frame.setStride(stride);
    frame.setData(std::move(bytes));
    return frame;
}

TEST(SegmentationMask, DefaultIsAValidEmptyMask) {
    SegmentationMask mask;
    EXPECT_TRUE(mask.hasValidMask());
    EXPECT_TRUE(mask.getMaskData().empty());
    EXPECT_TRUE(mask.getCvMask().empty());
    EXPECT_EQ(mask.getFrame().getType(), ImgFrame().getType());
    EXPECT_FALSE(mask.getArea(0).has_value());
    EXPECT_FALSE(mask.getCentroid(0).has_value());
    EXPECT_TRUE(mask.getMaskByIndex(0).empty());
    EXPECT_TRUE(mask.getUniqueIndices().empty());
    EXPECT_TRUE(mask.getContour(0).empty());
    EXPECT_TRUE(mask.getBoundingBoxes(0).empty());
    EXPECT_TRUE(mask.getCvMaskByIndex(0).empty());
}

TEST(SegmentationMask, SettersCheckBeforeChanging) {
    SegmentationMask mask({1, 2, 3, 4}, 2, 2);
    EXPECT_EQ(errorOf([&] { mask.setMask(std::vector<std::uint8_t>(6, 0), 2, 2); }), "SegmentationMask: data size does not match width*height");
    const std::vector<std::uint8_t> six(6, 0);
    EXPECT_THROW(mask.setMask(span<const std::uint8_t>(six), 2, 2), std::runtime_error);
    EXPECT_EQ(mask.getMaskData(), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(mask.getWidth(), 2U);

    ImgFrame rgb;
    rgb.setType(ImgFrame::Type::RGB888i);
    EXPECT_EQ(errorOf([&] { mask.setMask(rgb); }), "SegmentationMask: ImgFrame type must be GRAY8");
    EXPECT_EQ(errorOf([&] { mask.setCvMask(cv::Mat(2, 2, CV_8UC3)); }), "SetCvSegmentationMask: Mask must be of INT8 type, got opencv type CV_8UC3.");
    EXPECT_EQ(mask.getMaskData().size(), 4U);
}

TEST(SegmentationMask, FramesWithStridedRows) {
    SegmentationMask mask;
    auto padded = grayFrame(3, 2, 4, {0, 1, 2, 99, 4, 5, 6});
    padded.setSequenceNum(31);
    padded.tsDevice = {1, 2};
    padded.transformation.setSize(3, 2);
    mask.setMask(padded);
    EXPECT_EQ(mask.getMaskData(), (std::vector<std::uint8_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_EQ(mask.sequenceNum, 31);
    ASSERT_TRUE(mask.getTransformation().has_value());
    EXPECT_EQ(mask.getTransformation()->getSize().first, 3U);

    auto shortFrame = grayFrame(3, 2, 4, {0, 1, 2, 99, 4, 5});
    EXPECT_EQ(errorOf([&] { mask.setMask(shortFrame); }), "SegmentationMask: ImgFrame data size does not match width/height/stride");
    auto longFrame = grayFrame(3, 2, 3, std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(errorOf([&] { mask.setMask(longFrame); }), "SegmentationMask: data size does not match width*height");
    EXPECT_EQ(mask.getMaskData().size(), 6U);

    const auto back = mask.getFrame();
    EXPECT_EQ(back.getType(), ImgFrame::Type::GRAY8);
    EXPECT_EQ(back.getWidth(), 3U);
    EXPECT_EQ(back.getSequenceNum(), 31);
    EXPECT_EQ(back.tsDevice.nsec, 2);
    const auto pixels = back.getData();
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin(), pixels.end()), mask.getMaskData());
}

TEST(SegmentationMask, MatricesAndCopies) {
    cv::Mat big(4, 6, CV_8UC1);
    for(int i = 0; i < 24; ++i) big.data[i] = static_cast<std::uint8_t>(i);
    SegmentationMask mask;
    mask.setCvMask(big.row(1));  // continuous view
    EXPECT_EQ(mask.getMaskData(), (std::vector<std::uint8_t>{6, 7, 8, 9, 10, 11}));
    mask.setCvMask(big.colRange(4, 6));  // strided view
    EXPECT_EQ(mask.getWidth(), 2U);
    EXPECT_EQ(mask.getHeight(), 4U);
    EXPECT_EQ(mask.getMaskData(), (std::vector<std::uint8_t>{4, 5, 10, 11, 16, 17, 22, 23}));
    EXPECT_TRUE(mask.hasValidMask());

    SegmentationMask bad;
    bad.setMask(std::vector<std::uint8_t>(8, 0), 4, 2);
    bad.setSize(4, 2);
    bad.setData(std::vector<std::uint8_t>(7, 0));
    EXPECT_EQ(errorOf([&] { bad.getCvMask(); }), "Segmentation mask data size does not match the expected size, required 8, actual 7.");
    EXPECT_THROW(bad.getContour(0), std::runtime_error);
    EXPECT_THROW(bad.getBoundingBoxes(0), std::runtime_error);
    EXPECT_THROW(bad.getCvMaskByIndex(0), std::runtime_error);
    EXPECT_EQ(bad.getArea(0).value(), 7U);  // the byte queries still answer

    const auto same = mask.transformTo(ImgTransformation());
    EXPECT_EQ(same.getData().data(), mask.getData().data());
    EXPECT_EQ(same.getWidth(), mask.getWidth());
}

TEST(SegmentationMask, AreaCentroidAndIndexMasks) {
    // 4 x 2 with index 3 at (1, 0) and (3, 1).
    SegmentationMask mask({255, 3, 255, 255, 255, 255, 255, 3}, 4, 2);
    EXPECT_EQ(mask.getArea(3).value(), 2U);
    EXPECT_FALSE(mask.getArea(9).has_value());
    const auto centroid = mask.getCentroid(3).value();
    EXPECT_FLOAT_EQ(centroid.x, 0.5f);
    EXPECT_FLOAT_EQ(centroid.y, 0.25f);
    EXPECT_TRUE(centroid.normalized && centroid.hasNormalized);
    EXPECT_EQ(mask.getMaskByIndex(3), (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(cv::countNonZero(mask.getCvMaskByIndex(3) == 255), 2);

    SegmentationMask unique({3, 255, 0, 3, 7}, 5, 1);
    EXPECT_EQ(unique.getUniqueIndices(), (std::vector<std::uint8_t>{0, 3, 7}));

    unique.setLabels({"a", "b", "a"});
    EXPECT_EQ(unique.getMaskByLabel("a"), unique.getMaskByIndex(0));
    EXPECT_TRUE(unique.getMaskByLabel("zzz").empty());

    // A payload longer than width x height: the area counts every byte.
    SegmentationMask longer;
    longer.setSize(2, 1);
    longer.setData(std::vector<std::uint8_t>{1, 1, 1});
    EXPECT_EQ(longer.getArea(1).value(), 3U);
}

TEST(SegmentationMask, CentroidNeverReadsPastTheBytes) {
    // Dimensions that promise more bytes than the payload has: only whole rows inside the payload
    // are visited (AddressSanitizer would report a read past the end).
    SegmentationMask mask;
    mask.setData(std::vector<std::uint8_t>{0, 0, 5, 0, 5});
    mask.setSize(3, 1000);
    const auto c = mask.getCentroid(5);
    ASSERT_TRUE(c.has_value());
    EXPECT_FLOAT_EQ(c->x, (2.0f / 1.0f) / 3.0f);
    mask.setSize(1000000, 1000000);
    EXPECT_FALSE(mask.getCentroid(5).has_value());
}

TEST(SegmentationMask, ContoursAndBoxes) {
    std::vector<std::uint8_t> bytes(50, 255);
    bytes[3 * 10 + 2] = 1;
    SegmentationMask mask(bytes, 10, 5);
    const auto contours = mask.getContour(1);
    ASSERT_EQ(contours.size(), 1U);
    ASSERT_EQ(contours[0].size(), 1U);
    EXPECT_EQ(contours[0][0].x, 2.0f);
    EXPECT_EQ(contours[0][0].y, 3.0f);
    EXPECT_FALSE(contours[0][0].normalized);
    EXPECT_TRUE(contours[0][0].hasNormalized);

    const auto upright = mask.getBoundingBoxes(1, false);
    ASSERT_EQ(upright.size(), 1U);
    EXPECT_FLOAT_EQ(upright[0].center.x, 0.25f);
    EXPECT_FLOAT_EQ(upright[0].center.y, 0.7f);
    EXPECT_FLOAT_EQ(upright[0].size.width, 0.1f);
    EXPECT_FLOAT_EQ(upright[0].size.height, 0.2f);
    const auto rotated = mask.getBoundingBoxes(1, true);
    ASSERT_EQ(rotated.size(), 1U);
    EXPECT_FLOAT_EQ(rotated[0].center.x, 0.2f);
    EXPECT_FLOAT_EQ(rotated[0].center.y, 0.6f);
    EXPECT_EQ(rotated[0].size.width, 0.0f);

    // Two regions, one with a hole: two outer contours only.
    cv::Mat m(20, 20, CV_8UC1, cv::Scalar(255));
    cv::rectangle(m, cv::Rect(1, 1, 8, 8), cv::Scalar(4), cv::FILLED);
    cv::rectangle(m, cv::Rect(3, 3, 3, 3), cv::Scalar(255), cv::FILLED);
    cv::rectangle(m, cv::Rect(12, 12, 5, 5), cv::Scalar(4), cv::FILLED);
    SegmentationMask regions;
    regions.setCvMask(m);
    EXPECT_EQ(regions.getContour(4).size(), 2U);
    EXPECT_EQ(regions.getBoundingBoxes(4).size(), 2U);
}

TEST(SegmentationMask, LinkForm) {
    SegmentationMask mask;
    mask.setLabels({"x", "yz"});
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    mask.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::SegmentationMask);
    EXPECT_EQ(test::hex(metadata), "B9 08 B9 02 00 00 B9 02 00 00 BE 00 BE 00 00 BA 02 BD 01 78 BD 02 79 7A");
    const auto back = test::relink(mask);
    EXPECT_EQ(back.getLabels(), mask.getLabels());
}

}  // namespace
}  // namespace zel
