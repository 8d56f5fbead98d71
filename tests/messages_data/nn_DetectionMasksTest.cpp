// Detection messages: link form, re-mapping, and the segmentation mask that names the detection
// covering each pixel (set from bytes, frames and matrices; read whole, per detection, per class).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "data_support.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "support/TestUtil.hpp"

using zel::test::errorOf;

namespace zel {
namespace {

// Builds messages by hand, changes them through the setters and reads them back, to pin how
// detections, their transformation and the mask bytes behave together. A mask byte holds the
// position of the detection that covers the pixel, and 255 stands for no detection. Mask bytes sit
// in the message's data buffer while width and height are ordinary members, so the tests treat the
// two as able to disagree. Refused calls are checked for their exact text and for leaving the
// message as it was. This helper supplies a transformation whose source size and current size are
// equal.
ImgTransformation image(std::size_t width, std::size_t height) {
    ImgTransformation t;
    t.setSourceSize(width, height);
    t.setSize(width, height);
    return t;
}

TEST(ImgDetections, LinkForm) {
    ImgDetections message;
    std::vector<std::uint8_t> metadata;
    DatatypeEnum datatype{};
    message.serialize(metadata, datatype);
    EXPECT_EQ(datatype, DatatypeEnum::ImgDetections);
    // The exact bytes fix the wire layout, so adding, removing or reordering a serialized member
    // fails here.
    EXPECT_EQ(test::hex(metadata), "B9 08 00 B9 02 00 00 B9 02 00 00 BE BA 00 BE 00 00");

    message.setSegmentationMask(std::vector<std::uint8_t>(12, 1), 4, 3);
    message.detections.resize(2);
    message.serialize(metadata, datatype);
    // Three bytes print as eight characters with their spaces, so this compares just the tail and
    // stays independent of how the two detections are encoded.
    EXPECT_EQ(test::hex(metadata).substr(test::hex(metadata).size() - 8), "BE 04 03");  // no transformation, 4 x 3, no mask bytes
    const auto back = test::relink(message);
    EXPECT_EQ(back.detections.size(), 2U);
    EXPECT_EQ(back.getSegmentationMaskWidth(), 4U);
    EXPECT_FALSE(back.getMaskData().has_value());  // bytes travel as payload, not metadata
}

TEST(ImgDetections, RemappingNeedsASourceAndKeepsTheMask) {
    ImgDetections message;
    ImgDetection d;
    d.setOuterBoundingBox(10, 20, 30, 40);
    message.detections = {d};
    // The missing source must be noticed before any box is touched, which is why xmin is still 10
    // afterwards.
    EXPECT_EQ(errorOf([&] { message.transformToInternal(image(100, 100)); }), "Source transformation is not set, cannot transform detections.");
    EXPECT_EQ(message.detections[0].xmin, 10.0f);

    message.setTransformation(image(100, 100));
    message.setSegmentationMask(std::vector<std::uint8_t>(4, 0), 2, 2);
    ImgTransformation scaled = image(100, 100);
    // Doubling both axes takes xmin from 10 to 20 and ymax from 40 to 80. transformTo works on a
    // copy, unlike transformToInternal, which changes the message it is called on.
    scaled.addScale(2.0f, 2.0f);
    const auto copy = message.transformTo(scaled);
    EXPECT_NEAR(copy.detections[0].xmin, 20.0f, 1e-3f);
    EXPECT_NEAR(copy.detections[0].ymax, 80.0f, 1e-3f);
    EXPECT_EQ(message.detections[0].xmin, 10.0f);  // the original keeps its detections
    EXPECT_EQ(copy.getTransformation()->getSize(), scaled.getSize());
    EXPECT_EQ(copy.getData().data(), message.getData().data());  // mask bytes shared, not copied

    // A new mask on the copy leaves the original's bytes alone.
    auto copy2 = copy;
    // Since copies share one buffer, the setter has to install a new one. Writing the 9s into the
    // existing buffer would change the original message as well.
    copy2.setSegmentationMask(std::vector<std::uint8_t>(4, 9), 2, 2);
    EXPECT_EQ(message.getMaskData()->at(0), 0);

    ImgDetections empty;
    // With no detections there is nothing to remap, yet the message must still take over the
    // target transformation, here 20 x 20 in place of 10 x 10.
    empty.setTransformation(image(10, 10));
    empty.transformToInternal(image(20, 20));
    EXPECT_EQ(empty.getTransformation()->getSize().first, 20U);
}

TEST(ImgDetections, MaskSettersCheckBeforeChanging) {
    ImgDetections message;
    // This valid 3 x 2 mask is the state that the refused calls below must leave in place.
    message.setSegmentationMask(std::vector<std::uint8_t>(6, 3), 3, 2);
    EXPECT_EQ(errorOf([&] { message.setSegmentationMask(std::vector<std::uint8_t>(6, 0), 2, 2); }),
              "SegmentationMask: data size does not match width*height");
    // A product that wraps around 64 bits must not pass for a small size.
    EXPECT_THROW(message.setSegmentationMask(std::vector<std::uint8_t>(0), std::size_t{1} << 32, std::size_t{1} << 32), std::runtime_error);
    EXPECT_EQ(message.getSegmentationMaskWidth(), 3U);
    EXPECT_EQ(message.getMaskData()->size(), 6U);

    ImgFrame nv12;
    nv12.setType(ImgFrame::Type::NV12);
    EXPECT_EQ(errorOf([&] { message.setSegmentationMask(nv12); }), "SegmentationMask: ImgFrame type must be GRAY8");

    EXPECT_EQ(errorOf([&] { message.setCvSegmentationMask(cv::Mat(2, 2, CV_8UC3)); }),
              "SetCvSegmentationMask: Mask must be of INT8 type, got opencv type CV_8UC3.");
    // Signed bytes are refused although the message says INT8; the matrix accepted further down is
    // CV_8UC1.
    EXPECT_EQ(errorOf([&] { message.setCvSegmentationMask(cv::Mat(2, 2, CV_8SC1)); }),
              "SetCvSegmentationMask: Mask must be of INT8 type, got opencv type CV_8SC1.");

    cv::Mat big(10, 10, CV_8UC1);
    for(int y = 0; y < 10; ++y)
        for(int x = 0; x < 10; ++x) big.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(y * 10 + x);
    // The region starts at x 2, y 5, so its first value is 5 * 10 + 2 = 52. It is a view into the
    // larger matrix: its rows lie 10 bytes apart but hold 4 pixels, so one block copy of 12 bytes
    // would pick up pixels outside the region.
    message.setCvSegmentationMask(big(cv::Rect(2, 5, 4, 3)));
    EXPECT_EQ(message.getSegmentationMaskWidth(), 4U);
    EXPECT_EQ(message.getSegmentationMaskHeight(), 3U);
    EXPECT_EQ(*message.getMaskData(), (std::vector<std::uint8_t>{52, 53, 54, 55, 62, 63, 64, 65, 72, 73, 74, 75}));

    // An empty mask of size 0 x 0 is valid and clears the old one. The readers then return an
    // empty optional and do not throw.
    message.setSegmentationMask({}, 0, 0);
    EXPECT_FALSE(message.getMaskData().has_value());
    EXPECT_FALSE(message.getSegmentationMask().has_value());
    EXPECT_FALSE(message.getCvSegmentationMask().has_value());
    EXPECT_FALSE(message.getCvSegmentationMaskByIndex(0).has_value());
    EXPECT_FALSE(message.getCvSegmentationMaskByClass(0).has_value());
}

TEST(ImgDetections, MatrixReadersRefuseInconsistentMasks) {
    ImgDetections message;
    ImgFrame frame;
    frame.setType(ImgFrame::Type::GRAY8);
    frame.setWidth(3);
    frame.setHeight(2);
    // Seven bytes for a 3 x 2 frame make the buffer and the size disagree by one.
    frame.setData(std::vector<std::uint8_t>(7, 1));
    message.setSegmentationMask(frame);  // taken unchecked
    EXPECT_EQ(message.getMaskData()->size(), 7U);
    EXPECT_EQ(message.getSegmentationMask()->getData().size(), 7U);
    // The frame reader above passes the seven bytes on, while the matrix reader insists on width
    // times height, 3 * 2 = 6, before it builds a matrix.
    EXPECT_EQ(errorOf([&] { message.getCvSegmentationMask(); }),
              "Segmentation mask data size does not match the expected size, required 6, actual 7.");

    message.segmentationMaskWidth = 0;
    EXPECT_EQ(errorOf([&] { message.getCvSegmentationMaskByIndex(1); }), "Segmentation mask metadata not valid (width or height <= 0).");
    // OpenCV dimensions are signed ints with a maximum of 2147483647, one less than this width.
    message.segmentationMaskWidth = std::size_t{1} << 31;  // does not fit an OpenCV dimension
    EXPECT_THROW(message.getCvSegmentationMask(), std::runtime_error);
}

TEST(ImgDetections, FrameAndMatrixReadBack) {
    ImgDetections message;
    message.sequenceNum = 12;
    message.tsDevice = {3, 4};
    message.setSegmentationMask({0, 1, 2, 255, 0, 1}, 3, 2);
    auto frame = message.getSegmentationMask();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->getType(), ImgFrame::Type::GRAY8);
    EXPECT_EQ(frame->getWidth(), 3U);
    EXPECT_EQ(frame->getSequenceNum(), 12);
    EXPECT_EQ(frame->tsDevice.nsec, 4);
    frame->getData()[0] = 99;
    EXPECT_EQ(message.getMaskData()->at(0), 0);  // the frame holds a copy

    auto whole = message.getCvSegmentationMask();
    // The matrix owns its pixels too, so editing it must not reach the message.
    whole->at<std::uint8_t>(0, 0) = 77;
    EXPECT_EQ(message.getMaskData()->at(0), 0);

    // A position that no pixel names gives an all-zero matrix of the full mask size, not an empty
    // optional; that result is kept for a message without a mask.
    const auto none = message.getCvSegmentationMaskByIndex(5);
    EXPECT_EQ(cv::countNonZero(*none), 0);
    EXPECT_EQ(none->size(), cv::Size(3, 2));
}

TEST(ImgDetections, PerClassMaskCoversEveryDetectionOfTheClass) {
    ImgDetections message;
    message.detections.resize(3);
    message.detections[0].label = 1;
    message.detections[1].label = 2;
    message.detections[2].label = 1;
    // Class 1 owns detections 0 and 2, so pixels 0 and 2 belong to it. Pixel 1 names the detection
    // of class 2 and pixel 3 names none.
    message.setSegmentationMask({0, 1, 2, 255}, 4, 1);
    // The two readers use opposite values: by class, the pixels of the class are 0 and the others
    // 255; by index, the pixels of the detection are 255 and the others 0.
    const auto byClass = *message.getCvSegmentationMaskByClass(1);
    EXPECT_EQ(byClass.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(byClass.at<std::uint8_t>(0, 1), 255);
    EXPECT_EQ(byClass.at<std::uint8_t>(0, 2), 0);
    EXPECT_EQ(byClass.at<std::uint8_t>(0, 3), 255);
    const auto byIndex = *message.getCvSegmentationMaskByIndex(1);
    EXPECT_EQ(byIndex.at<std::uint8_t>(0, 1), 255);
    EXPECT_EQ(byIndex.at<std::uint8_t>(0, 0), 0);

    message.detections.clear();
    // Without detections no pixel can belong to the class, so all four come back as 255.
    EXPECT_EQ(cv::countNonZero(*message.getCvSegmentationMaskByClass(1)), 4);
}

TEST(ImgDetections, PerClassMaskEndsForManyDetections) {
    // With 300 detections an 8-bit position counter would wrap at 256 and never end; positions
    // 256 and above name no pixel, so detection 256 must not be confused with detection 0.
    ImgDetections message;
    message.detections.resize(300);
    // Detection 255 gets a class of its own because its position equals the value for no
    // detection. The check of class 1 then does not depend on it.
    for(std::size_t i = 0; i < message.detections.size(); ++i) message.detections[i].label = i == 256 ? 7 : i == 255 ? 3 : 1;
    message.setSegmentationMask({0, 255, 200}, 3, 1);
    const auto seven = *message.getCvSegmentationMaskByClass(7);
    EXPECT_EQ(cv::countNonZero(seven), 3);  // no pixel belongs to class 7
    // Pixels 0 and 200 name detections of class 1 and become 0, while the uncovered pixel stays
    // 255.
    const auto one = *message.getCvSegmentationMaskByClass(1);
    EXPECT_EQ(one.at<std::uint8_t>(0, 0), 0);
    EXPECT_EQ(one.at<std::uint8_t>(0, 2), 0);
    EXPECT_EQ(one.at<std::uint8_t>(0, 1), 255);
}

TEST(ImgDetections, ProtobufHooksReachTheConverters) {
    ImgDetections message;
    EXPECT_EQ(message.serializeSchema().schemaName, "zel.proto.img_detections.ImgDetections");
}

}  // namespace
}  // namespace zel
