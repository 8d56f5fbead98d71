// Text detection run step: boxes of synthetic probability maps against OpenCV doing the steps the
// decoder describes (threshold, dilate with a 3 x 3 kernel, findContours as a list with simple chains,
// minAreaRect), the map stored channels-first or channels-last, the region limit and the layer name
// fixed by the first message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "beta/decoding/SingleLayerDecoding.hpp"
#include "betarun/RunFixtures.hpp"

namespace {

using namespace zel;
using zel::beta::PPTextDetectionParserConfig;
using zel::beta::decoding::TextDecoding;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The sides differ, so swapping rows and columns, or dividing by the wrong side, would change the
// expected numbers.
constexpr int H = 64, W = 96;

// Two text lines: a long one and a short one.
cv::Mat probabilityMap() {
    // The 0.05 background lies below the mask thresholds of 0.3 and 0.95 used on this map. The
    // lines cover rows 8 to 21 and 36 to 55, so they stay apart when dilation adds a pixel on each
    // side, and the map gives two contours.
    cv::Mat map(H, W, CV_32F, cv::Scalar(0.05f));
    map(cv::Rect(10, 8, 60, 14)).setTo(0.9f);
    map(cv::Rect(50, 36, 30, 20)).setTo(0.8f);
    return map;
}

// Reads total() floats in one run from the first row, which is right only when the rows lie in
// memory without gaps. A freshly allocated map is stored that way; a view into a larger matrix may
// not be.
std::vector<float> values(const cv::Mat& map) {
    return std::vector<float>(map.ptr<float>(), map.ptr<float>() + map.total());
}

struct Expected {
    double cx, cy, width, height;
};

// The regions as OpenCV finds them, normalised the decoder's way (sides enlarged by the square root of 2).
std::vector<Expected> oracle(const cv::Mat& map, float maskThreshold) {
    cv::Mat binary = map > maskThreshold, dilated;
    cv::dilate(binary, dilated, cv::Mat::ones(3, 3, CV_8U));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(dilated, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<Expected> out;
    for(const auto& contour : contours) {
        // The area is that of the polygon through the pixel centres: the long line, 62 x 16 pixels
        // after dilation, counts as 61 x 15 = 915.
        if(cv::contourArea(contour) <= 8) continue;
        cv::Point2f corners[4];
        const auto rect = cv::minAreaRect(contour);
        rect.points(corners);
        float minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
        for(const auto& c : corners) {
            minX = std::min(minX, c.x), maxX = std::max(maxX, c.x), minY = std::min(minY, c.y), maxY = std::max(maxY, c.y);
        }
        // For the long line the dilated columns run from 9 to 70, so cx is 39.5 / 96 = 0.411 and
        // the width 61 * 1.414 / 96 = 0.899. The cap at 1 matters only for regions that the
        // enlargement would push past the map size.
        out.push_back({rect.center.x / W, rect.center.y / H, std::min(1.0, (maxX - minX) * std::sqrt(2.0) / W), std::min(1.0, (maxY - minY) * std::sqrt(2.0) / H)});
    }
    // Both sides are sorted by centre x, so the comparison by index does not depend on the order
    // in which contours are found. The two centres, 39.5 and 64.5 pixels, are distinct.
    std::sort(out.begin(), out.end(), [](const Expected& a, const Expected& b) { return a.cx < b.cx; });
    return out;
}

std::vector<ImgDetection> sortedByX(std::vector<ImgDetection> detections) {
    std::sort(detections.begin(), detections.end(), [](const ImgDetection& a, const ImgDetection& b) {
        return a.getBoundingBox().center.x < b.getBoundingBox().center.x;
    });
    return detections;
}

TEST(TextRun, BoxesMatchOpenCvInEitherStorageOrder) {
    const cv::Mat map = probabilityMap();
    PPTextDetectionParserConfig config;
    config.setMaskThreshold(0.3f);
    config.setConfidenceThreshold(0.5f);
    const auto expected = oracle(map, 0.3f);
    ASSERT_EQ(expected.size(), 2u);
    for(const auto order : {TensorInfo::StorageOrder::NCHW, TensorInfo::StorageOrder::NHWC}) {
        SCOPED_TRACE(static_cast<int>(order));
        auto data = test::stampedData(5);
        // With a single channel both layouts hold the values in the same sequence, so the same
        // flat buffer serves both and only the dimensions and the declared order change.
        const std::vector<std::uint32_t> dims = order == TensorInfo::StorageOrder::NCHW ? std::vector<std::uint32_t>{1, 1, H, W} : std::vector<std::uint32_t>{1, H, W, 1};
        test::addTensor(*data, "sigmoid_0.tmp_0", dims, values(map), order);
        TextDecoding run("");
        const auto out = run.decode(*data, config);
        EXPECT_EQ(out->getSequenceNum(), 5);
        const auto got = sortedByX(out->detections);
        ASSERT_EQ(got.size(), expected.size());
        for(std::size_t i = 0; i < got.size(); ++i) {
            const auto box = got[i].getBoundingBox();
            EXPECT_NEAR(box.center.x, expected[i].cx, 1e-5);
            EXPECT_NEAR(box.center.y, expected[i].cy, 1e-5);
            EXPECT_NEAR(box.size.width, expected[i].width, 1e-5);
            EXPECT_NEAR(box.size.height, expected[i].height, 1e-5);
            EXPECT_EQ(got[i].label, 0u);
            EXPECT_TRUE(got[i].labelName.empty());
        }
        // A plain mean over the dilated 62 x 16 region would give about 0.77, because it takes in
        // background pixels. The tolerance therefore holds the score to the value of the text
        // itself.
        EXPECT_NEAR(got[0].confidence, 0.9f, 1e-4);
        EXPECT_NEAR(got[1].confidence, 0.8f, 1e-4);
    }
}

TEST(TextRun, LimitThresholdAndEmptyMap) {
    const cv::Mat map = probabilityMap();
    PPTextDetectionParserConfig config;
    config.setMaskThreshold(0.3f);
    config.setConfidenceThreshold(0.5f);
    config.setMaxDetections(1);
    auto data = test::stampedData(1);
    test::addTensor(*data, "map", {1, 1, H, W}, values(map));
    TextDecoding run("map");
    const auto one = run.decode(*data, config);
    ASSERT_EQ(one->detections.size(), 1u);
    // The larger contour (the long line on the left) is the one kept.
    EXPECT_LT(one->detections[0].getBoundingBox().center.x, 0.5f);

    // The limit is raised again so that only the confidence threshold can remove a line. The same
    // run takes the changed config, since settings arrive with each decode call.
    config.setMaxDetections(10);
    config.setConfidenceThreshold(0.85f);
    EXPECT_EQ(run.decode(*data, config)->detections.size(), 1u);  // the 0.8 line scores below

    // No pixel exceeds 0.95, so there is no contour at all, yet a message with the input's
    // sequence number must still come out.
    config.setMaskThreshold(0.95f);
    const auto none = run.decode(*data, config);
    EXPECT_TRUE(none->detections.empty());
    EXPECT_EQ(none->getSequenceNum(), 1);
}

TEST(TextRun, LayerNameFromTheFirstMessage) {
    PPTextDetectionParserConfig config;
    auto two = test::stampedData(1);
    test::addTensor(*two, "a", {1, 1, 4, 4}, std::vector<float>(16, 0.0f));
    test::addTensor(*two, "b", {1, 1, 4, 4}, std::vector<float>(16, 0.0f));
    TextDecoding unnamed("");
    EXPECT_THAT([&] { unnamed.decode(*two, config); },
                ThrowsMessage<std::runtime_error>(StrEq("Expected 1 output layer, got 2 layers. Please provide the output_layer_name.")));

    // The second message also has just one layer, so choosing the name anew for each message would
    // succeed. The expected error shows that the name taken from the first one stays.
    auto first = test::stampedData(1), second = test::stampedData(2);
    test::addTensor(*first, "map", {1, 1, 4, 4}, std::vector<float>(16, 0.0f));
    test::addTensor(*second, "other", {1, 1, 4, 4}, std::vector<float>(16, 0.0f));
    TextDecoding run("");
    run.decode(*first, config);
    EXPECT_EQ(run.layerName(), "map");
    EXPECT_THAT([&] { run.decode(*second, config); }, ThrowsMessage<std::runtime_error>(StrEq("Tensor does not exist")));
}

}  // namespace
