// RF-DETR run step: detection and segmentation outputs, tensor names from the properties or from the
// message, the layer count and the input size segmentation needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "beta/decoding/RfDetrDecoding.hpp"
#include "betarun/RunFixtures.hpp"

namespace {

using namespace zel;
using zel::beta::RFDETRParserProperties;
using zel::beta::decoding::decodeRfDetr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Three queries over two classes: query 1 is a confident class-1 box, the others stay below 0.5.
std::shared_ptr<NNData> outputs(bool masks, bool boxesFirst = true) {
    auto data = test::stampedData(21);
    // Each query has four values, centre x, centre y, width and height, as fractions of the image.
    // Query 1 is the second group: centre (0.25, 0.5), size 0.3 x 0.4.
    const std::vector<float> boxes{0.5f, 0.5f, 0.2f, 0.2f, 0.25f, 0.5f, 0.3f, 0.4f, 0.9f, 0.9f, 0.1f, 0.1f};
    // Two logits per query, one for each class. Through a sigmoid 4 gives about 0.98 and -5 about
    // 0.007, so the single 4 yields one detection, of class 1.
    const std::vector<float> logits{-5, -5, -5, 4, -5, -5};
    // The flag changes just the order in which the two tensors are added; names, shapes and values
    // stay the same.
    if(boxesFirst) test::addTensor(*data, "dets", {1, 3, 4}, boxes);
    test::addTensor(*data, "labels", {1, 3, 2}, logits);
    if(!boxesFirst) test::addTensor(*data, "dets", {1, 3, 4}, boxes);
    if(masks) test::addTensor(*data, "masks", {1, 3, 8, 8}, std::vector<float>(3 * 64, 5.0f));
    return data;
}

TEST(RfDetrRun, DetectionAndSegmentation) {
    RFDETRParserProperties p;
    p.labelNames = {"cat", "dog"};
    const auto plain = decodeRfDetr(*outputs(false), p.initialConfig, p);
    ASSERT_EQ(plain.detections->detections.size(), 1u);
    const auto& d = plain.detections->detections[0];
    // The class index also picks the name: entry 1 of the label names is "dog".
    EXPECT_EQ(d.label, 1u);
    EXPECT_EQ(d.labelName, "dog");
    EXPECT_NEAR(d.getBoundingBox().center.x, 0.25f, 1e-6);
    EXPECT_NEAR(d.getBoundingBox().size.height, 0.4f, 1e-6);
    EXPECT_EQ(plain.detections->getSequenceNum(), 21);
    EXPECT_EQ(plain.detections->getSegmentationMaskWidth(), 0u);
    EXPECT_EQ(plain.ignoredInstances, 0u);

    // The pair is width, then height. The masks in the message are 8 x 8, yet the result must
    // report 32 x 24, so its mask size follows the input size; unequal sides would expose a swap.
    p.inputSize = std::make_pair(32u, 24u);
    const auto masked = decodeRfDetr(*outputs(true), p.initialConfig, p);
    ASSERT_EQ(masked.detections->detections.size(), 1u);
    EXPECT_EQ(masked.detections->getSegmentationMaskWidth(), 32u);
    EXPECT_EQ(masked.detections->getSegmentationMaskHeight(), 24u);

    // Names from the properties choose the order whatever the message's order is.
    p.outputLayerNames = {"dets", "labels"};
    EXPECT_EQ(decodeRfDetr(*outputs(false, false), p.initialConfig, p).detections->detections.size(), 1u);
}

TEST(RfDetrRun, Failures) {
    struct Case {
        const char* why;
        std::shared_ptr<NNData> data;
        std::vector<std::string> names;
        const char* error;
    };
    auto single = test::stampedData(1);
    // A lone boxes tensor falls below the minimum of two layers, so the count is what gets
    // reported.
    test::addTensor(*single, "dets", {1, 3, 4}, std::vector<float>(12, 0.0f));
    const std::vector<Case> cases{
        {"one tensor", single, {}, "Expected 2 or 3 output layers (boxes, logits, optional masks), got 1 layers."},
        {"masks without an input size", outputs(true), {}, "RFDETRParser segmentation mode requires model input shape."},
        {"a named tensor missing", outputs(false), {"dets", "scores"}, "Tensor 'scores' does not exist in NNData."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Fresh properties carry no input size, which is what the masks case relies on; sharing
        // one object with a size set would make that case decode.
        RFDETRParserProperties p;
        // An empty list leaves the choice of tensors to the message, while a filled one is looked
        // up by name, which is how the absent "scores" comes to be reported.
        p.outputLayerNames = c.names;
        EXPECT_THAT([&] { decodeRfDetr(*c.data, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
    }
}

}  // namespace
