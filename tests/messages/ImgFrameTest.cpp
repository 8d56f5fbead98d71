// The image message: specs, exposure-corrected timestamps, copies, link form and frame remapping.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include "support/TestUtil.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/utility/SharedMemory.hpp"

using namespace zel;
using namespace std::chrono;
using zel::test::bytes;
using zel::test::hex;
using Type = ImgFrame::Type;

TEST(ImgFrame, Defaults) {
    // Taken before construction, so the check below can tell that a new frame is stamped with the
    // current steady time and not left at zero like its device timestamp.
    const auto before = steady_clock::now();
    ImgFrame frame;
    EXPECT_EQ(frame.getType(), Type::NONE);
    EXPECT_EQ(frame.getBytesPerPixel(), 0.0f);
    EXPECT_EQ(frame.getStride(), 0u);
    EXPECT_EQ(frame.getPlaneHeight(), 0u) << "no division by zero";
    EXPECT_EQ(frame.getSensorMode(), -1);
    EXPECT_EQ(frame.getFps(), -1.0f);
    EXPECT_FALSE(frame.getSensorTemperature());
    EXPECT_EQ(frame.getDatatype(), DatatypeEnum::ImgFrame);
    EXPECT_GE(frame.getTimestamp(), before);
    EXPECT_EQ(frame.getTimestampDevice().time_since_epoch().count(), 0);
    EXPECT_TRUE(frame.getData().empty());
    EXPECT_EQ(ImgFrame(std::size_t(7)).getData().size(), 7u);
    EXPECT_EQ(ImgFrame(std::size_t(0)).getData().size(), 0u);
    EXPECT_EQ(frame.serializeSchema().schemaName, "zel.proto.img_frame.ImgFrame");
}

TEST(ImgFrame, TypesStridesAndPlanes) {
    ImgFrame frame;
    frame.setType(Type::RGB888i).setWidth(1920);
    EXPECT_EQ(frame.fb.bytesPP, 3u);
    // With no stride stored, it is derived as 1920 * 3 = 5760. The explicit 6000 set next takes
    // precedence, even though it is not a multiple of the width.
    EXPECT_EQ(frame.getStride(), 5760u);
    frame.setStride(6000);
    EXPECT_EQ(frame.getStride(), 6000u);
    frame.setType(Type::NONE);
    EXPECT_EQ(frame.fb.bytesPP, 0u);
    // Values outside the known types are kept as they are and count as 0 bytes per pixel, so a
    // type from elsewhere does not throw or get replaced.
    for(int odd : {40, -1}) {
        frame.setType(static_cast<Type>(odd));
        EXPECT_EQ(static_cast<int>(frame.getType()), odd);
        EXPECT_EQ(frame.getBytesPerPixel(), 0.0f);
    }
    EXPECT_EQ(ImgFrame::typeFromString("RGBF16F16F16i"), Type::RGBF16F16F16i);
    EXPECT_EQ(ImgFrame::typeToString(Type::RAW32), "RAW32");
    // Names are matched with their case, and an unknown name gives an empty result, not an
    // exception.
    EXPECT_FALSE(ImgFrame::typeFromString("rgb888i"));

    ImgFrame yuv;
    yuv.setType(Type::YUV420p).setSize(640, 480);
    yuv.fb.p2Offset = 307200;
    yuv.fb.p3Offset = 384000;
    // A plane stride is the distance in bytes from one plane to the next: 307200 - 0 for the first
    // and 384000 - 307200 = 76800 for the second. The plane height agrees with 307200 / 640 = 480.
    EXPECT_EQ(yuv.getPlaneStride(0), 307200u);
    EXPECT_EQ(yuv.getPlaneStride(1), 76800u);
    EXPECT_EQ(yuv.getPlaneHeight(), 480u);
    // With the offsets cleared there is nothing to subtract, so stride times height is returned.
    // That holds for plane 2 as well, although a chroma plane is smaller.
    yuv.fb.p2Offset = yuv.fb.p3Offset = 0;
    EXPECT_EQ(yuv.getPlaneStride(0), 640u * 480u);
    EXPECT_EQ(yuv.getPlaneStride(2), 640u * 480u);
}

TEST(ImgFrame, TimestampsByExposure) {
    ImgFrame frame;
    frame.cam.exposureTimeUs = 10000;
    frame.setTimestamp(Buffer::SteadyTimePoint(seconds(1)));
    struct Case {
        CameraExposureOffset offset;
        milliseconds expected;
    };
    // The stored timestamp marks the end of the exposure. With 10000 us, the start lies 10 ms and
    // the middle 5 ms before it. A value outside the enum is treated like END.
    const Case cases[] = {
        {CameraExposureOffset::START, milliseconds(990)},
        {CameraExposureOffset::MIDDLE, milliseconds(995)},
        {CameraExposureOffset::END, milliseconds(1000)},
        {static_cast<CameraExposureOffset>(7), milliseconds(1000)},
    };
    for(const auto& c : cases) EXPECT_EQ(frame.getTimestamp(c.offset).time_since_epoch(), c.expected);
    frame.cam.exposureTimeUs = 3;
    // Half of 3 us is cut to 1 us by whole-number division.
    EXPECT_EQ(frame.getTimestamp(CameraExposureOffset::MIDDLE).time_since_epoch(), seconds(1) - microseconds(1));
    // With no system timestamp set the result is empty, and the exposure is not subtracted from
    // some default.
    EXPECT_FALSE(frame.getTimestampSystem(CameraExposureOffset::START));
    frame.setTimestampSystem(Buffer::SystemTimePoint(seconds(5)));
    EXPECT_EQ(frame.getTimestampSystem(CameraExposureOffset::START)->time_since_epoch(), seconds(5) - microseconds(3));
}

TEST(ImgFrame, SourceSizeResetsTransformation) {
    ImgFrame frame;
    frame.setSize(1920, 1080);
    // Gives the transformation something to lose, so the reset below can be seen.
    frame.getTransformation().setDistortionCoefficients({0.1f}).addSrcCrops({RotatedRect(Point2f(5, 5), Size2f(2, 2), 0)});
    // The source size equals the size already set, yet the transformation is still replaced. Crops
    // and distortion therefore have to be added after this call, not before it.
    frame.setSourceSize(1920, 1080);
    EXPECT_EQ(frame.getSourceWidth(), 1920u);
    EXPECT_EQ(frame.sourceFb.stride, 1920u);
    EXPECT_TRUE(frame.getTransformation().getDistortionCoefficients().empty());
    EXPECT_TRUE(frame.getTransformation().getSrcCrops().empty());
    EXPECT_EQ(frame.getTransformation().getSourceSize(), (std::pair<std::size_t, std::size_t>(1920, 1080)));
    EXPECT_TRUE(frame.validateTransformations());
}

TEST(ImgFrame, MetadataCopiesAndClone) {
    ImgFrame other(std::size_t(4));
    other.getData()[0] = 9;
    other.setSequenceNum(77).setTimestampDevice(Buffer::SteadyTimePoint(seconds(3)));
    other.setType(Type::GRAY8).setSize(2, 2).setInstanceNum(2).setCategory(5);
    other.cam.exposureTimeUs = 1234;
    other.getTransformation().setSize(2, 2);

    ImgFrame frame(std::size_t(3));
    // Set only on the receiving frame, to show below that copying metadata clears a system
    // timestamp the source does not have.
    frame.setTimestampSystem(Buffer::SystemTimePoint(seconds(1)));
    const auto ownPayload = frame.data;
    frame.setMetadata(other);
    EXPECT_EQ(frame.getSequenceNum(), 77);
    EXPECT_FALSE(frame.getTimestampSystem());
    EXPECT_EQ(frame.getType(), Type::GRAY8);
    EXPECT_EQ(frame.getInstanceNum(), 2u);
    EXPECT_EQ(frame.getExposureTime(), microseconds(1234));
    EXPECT_EQ(frame.getTransformation().getSize().first, 2u);
    EXPECT_EQ(frame.data, ownPayload) << "metadata never touches the payload";
    // Replaces the 3-byte payload with the 4 bytes of the source, so the size follows the source
    // too.
    frame.copyDataFrom(other);
    ASSERT_EQ(frame.getData().size(), 4u);
    EXPECT_EQ(frame.getData()[0], 9);
    frame.copyDataFrom(frame);
    EXPECT_EQ(frame.getData()[0], 9) << "copying from itself keeps the bytes";

    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for(auto call : {+[](ImgFrame& f) { f.setMetadata(std::shared_ptr<ImgFrame>()); }, +[](ImgFrame& f) { f.copyDataFrom(std::shared_ptr<ImgFrame>()); }}) {
        try {
            call(frame);
            FAIL();
        } catch(const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Source frame is null");
        }
    }

    // Backs the frame with shared memory through a file descriptor, so the clone has to move the
    // pixels to another kind of storage.
    const int fd = memfd_create("imgframe-clone", 0);
    ImgFrame shared(static_cast<long>(fd), std::size_t(8));
    shared.getData()[1] = 42;
    auto copy = shared.clone();
    EXPECT_EQ(dynamic_cast<SharedMemory*>(copy->data.get()), nullptr) << "the clone's pixels live in process memory";
    ASSERT_EQ(copy->getData().size(), 8u);
    // Written to the clone only. The shared frame must still read 42, which shows that the two do
    // not share bytes.
    copy->getData()[1] = 1;
    EXPECT_EQ(shared.getData()[1], 42);
    EXPECT_EQ(copy->getTimestamp(), shared.getTimestamp());
}

TEST(ImgFrame, LinkFormPrefixAndDecode) {
    ImgFrame frame;
    frame.setTimestamp(Buffer::SteadyTimePoint(milliseconds(1500)));
    // Leftover bytes from an earlier use. The output must begin with the prefix below, so
    // serialize has to replace the contents and not append to them.
    std::vector<std::uint8_t> metadata = {1, 2, 3};
    DatatypeEnum tag{};
    frame.serialize(metadata, tag);
    EXPECT_EQ(tag, DatatypeEnum::ImgFrame);
    const std::string prefix =
        "B9 0A B9 02 01 86 00 65 CD 1D B9 02 00 00 BE 00 B9 08 21 00 00 00 00 00 00 00 B9 08 21 00 00 00 00 00 00 00 "
        "B9 09 00 00 00 00 88 00 00 00 00 00 FF 88 00 00 80 BF BE 00 00 B9 0C";
    EXPECT_EQ(hex(metadata).substr(0, prefix.size()), prefix);
    // Each byte is two digits and a space, with no space after the last, so length / 3 + 1 is the
    // number of bytes in the prefix. Its last two already belong to the transformation, which is
    // counted in full by the last term, hence the minus 2.
    EXPECT_EQ(metadata.size(), prefix.size() / 3 + 1 - 2 + utility::serializeNop(ImgTransformation()).size());

    frame.cam.sensorTemperatureC = 25.0f;
    frame.setWidth(200).setType(Type::YUV422i).setInstanceNum(128);
    frame.serialize(metadata, tag);
    const std::string text = hex(metadata);
    EXPECT_NE(text.find("88 00 00 80 BF 88 00 00 C8 41 00 80 80 B9 0C"), std::string::npos) << text;
    EXPECT_NE(text.find("B9 08 00 80 C8 00"), std::string::npos) << "type 0 is one byte, width 200 is 80 C8";

    ImgFrame decoded;
    utility::deserializeNop(metadata, decoded);
    EXPECT_EQ(decoded.getWidth(), 200u);
    EXPECT_EQ(decoded.getInstanceNum(), 128u);
    EXPECT_EQ(decoded.getSensorTemperature(), 25.0f);
    EXPECT_EQ(decoded.getTimestamp(), frame.getTimestamp());

    // The device's reader refuses a frame structure of another member count.
    auto nine = metadata;
    // Byte 1 is the member count, 0A in the prefix above. Lowering it by one leaves the rest of
    // the message intact, so the refusal can only come from the count.
    nine[1] = 0x09;
    EXPECT_THROW(utility::deserializeNop(nine, decoded), utility::NopDecodeError);
}

TEST(ImgFrameRemap, SourceAndRects) {
    ImgFrame frame;
    frame.setSize(1920, 1080).setSourceSize(1920, 1080);
    EXPECT_TRUE(frame.validateTransformations());
    const auto p = frame.remapPointFromSource(Point2f(100, 50));
    EXPECT_FLOAT_EQ(p.x, 100);
    // Changes the frame's size but not the transformation's. While the two disagree the frame is
    // not valid and remapping throws; setting 1920 x 1080 again further down makes it usable once
    // more.
    frame.setSize(960, 540);
    EXPECT_FALSE(frame.validateTransformations());
    try {
        frame.remapPointFromSource(Point2f(100, 50));
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ImgTransformation is not valid");
    }
    EXPECT_FALSE(ImgFrame().validateTransformations());

    frame.setSize(1920, 1080);
    struct PointCase {
        Point2f p;
        bool refused;
    };
    // Remapping a point back to the source takes pixels only. A fraction between 0 and 1 in either
    // coordinate, or an explicit flag, makes a point normalized and it is refused. Points made
    // only of 0 and 1 pass as pixels.
    const PointCase points[] = {
        {Point2f(0.5f, 0.5f), true}, {Point2f(3, 4, true), true}, {Point2f(0, 0.5f), true},
        {Point2f(0, 0), false},       {Point2f(1, 1), false},      {Point2f(0, 1), false},
    };
    for(const auto& c : points) {
        if(c.refused) {
            EXPECT_THROW(frame.remapPointToSource(c.p), std::runtime_error) << c.p.x << "," << c.p.y;
        } else {
            EXPECT_NO_THROW(frame.remapPointToSource(c.p)) << c.p.x << "," << c.p.y;
        }
    }

    // All four values lie within 0 and 1, so the rectangle is read as normalized and is returned
    // normalized.
    const Rect n = frame.remapRectFromSource(Rect(0.25f, 0.25f, 0.5f, 0.5f));
    EXPECT_FLOAT_EQ(n.x, 0.25f);
    EXPECT_FLOAT_EQ(n.height, 0.5f);
    EXPECT_TRUE(n.normalized && n.hasNormalized);
    const Rect px = frame.remapRectToSource(Rect(10.4f, 10.6f, 20.2f, 20.2f));
    // Pixel rectangles come back rounded to whole numbers: 10.4 becomes 10, 10.6 becomes 11 and
    // 20.2 becomes 20.
    EXPECT_EQ(px.x, 10);
    EXPECT_EQ(px.y, 11);
    EXPECT_EQ(px.width, 20);
    EXPECT_EQ(px.height, 20);
    EXPECT_FALSE(px.hasNormalized);
    const Rect flagged = frame.remapRectFromSource(Rect(0.25f, 0.25f, 0.5f, 0.5f, false));
    EXPECT_EQ(flagged.width, 1) << "flagged as pixels: neither denormalized nor normalized";

    // Through a half-size crop of the source.
    ImgFrame crop;
    crop.setSize(960, 540).setSourceSize(1920, 1080);
    // The crop brings the transformation from 1920 x 1080 down to 960 x 540, the size set on the
    // frame, so the two agree. It starts at (960, 540), which moves the source point (1000, 600)
    // to (40, 60).
    crop.getTransformation().addCrop(960, 540, 960, 540);
    const Rect inCrop = crop.remapRectFromSource(Rect(1000, 600, 100, 50));
    EXPECT_EQ(inCrop.x, 40);
    EXPECT_EQ(inCrop.y, 60);
}

TEST(ImgFrameRemap, BetweenFrames) {
    ImgFrame a, b;
    a.setSize(1920, 1080).setSourceSize(1920, 1080);
    b.setSize(1920, 1080).setSourceSize(1920, 1080);
    b.getTransformation().addScale(0.5f, 0.5f);
    // Has to follow the scaling, since the transformation is now 960 x 540 and a frame still
    // stating 1920 x 1080 would not be valid.
    b.setSize(960, 540);
    const Point2f p = ImgFrame::remapPointBetweenFrames(Point2f(100, 200), a, b);
    EXPECT_NEAR(p.x, 50, 1e-3);
    const Rect r = ImgFrame::remapRectBetweenFrames(Rect(100, 200, 40, 20), a, b);
    EXPECT_EQ(r.x, 50);
    EXPECT_EQ(r.width, 20);
    const Rect rn = ImgFrame::remapRectBetweenFrames(Rect(0.1f, 0.1f, 0.2f, 0.2f), a, b);
    // A normalized rectangle is relative to its frame, so a pure scale leaves 0.1 where it was,
    // while the pixel rectangle above is halved.
    EXPECT_NEAR(rn.x, 0.1f, 1e-3);
    EXPECT_TRUE(rn.normalized);

    ImgFrame other;
    other.setSize(1280, 720).setSourceSize(1280, 720);
    // Both frames have the same instance number but sources of different sizes, and that
    // combination is refused. Once the instance numbers differ, the same sizes are accepted.
    EXPECT_THROW(ImgFrame::remapPointBetweenFrames(Point2f(10, 10), a, other), std::runtime_error);
    other.setInstanceNum(1);
    EXPECT_NO_THROW(ImgFrame::remapPointBetweenFrames(Point2f(10, 10), a, other));
}
