// Pixel formats of emulated frames against OpenCV's colour conversions as the independent oracle.
#include <gtest/gtest.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "EmuSceneSupport.hpp"
#include "scene/PixelFormats.hpp"
#include "scene/Scene.hpp"

namespace {

using zel::ImgFrame;
using zel::emulator::convertImage;
using zel::emulator::PixelData;
using Type = ImgFrame::Type;

// A scene picture whose colours are constant over 2x2 blocks, so chroma subsampling loses nothing
// and a YUV round trip through OpenCV must give the picture back.
cv::Mat blockPicture(int width, int height) {
    // Rendering at half size and then doubling each pixel with nearest neighbour makes the 2x2
    // blocks. Width and height must be even: an odd size would be halved with truncation, and the
    // enlargement would no longer be exactly two.
    const auto calibration = emutest::roundCalibration();
    const auto camera = zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_A, width / 2, height / 2);
    cv::Mat half = zel::emulator::Scene::render(camera, 1.3), full;
    cv::resize(half, full, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
    return full;
}

// Unlike blockPicture, this renders at full size, so neighbouring pixels may differ and subsampled
// chroma cannot be expected to survive a round trip.
cv::Mat scenePicture(int width, int height) {
    const auto calibration = emutest::roundCalibration();
    return zel::emulator::Scene::render(zel::emulator::cameraFromCalibration(calibration, zel::CameraBoardSocket::CAM_A, width, height), 0.4);
}

// Wraps the payload without copying, so the PixelData must outlive the returned Mat. No step is
// given, so rows are taken as tightly packed; the offset counts bytes from the start of the
// payload.
cv::Mat view(PixelData& pixels, int rows, int cols, int type, std::size_t offset = 0) {
    return cv::Mat(rows, cols, type, pixels.bytes.data() + offset);
}

// The largest absolute difference over all pixels and channels, so a tolerance bounds the worst
// pixel, not the average. cv::norm throws when size or type differ, so a wrong shape cannot pass
// as a match.
double maxDiff(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

TEST(PixelFormats, YuvFormatsDecodeBackThroughOpenCV) {
    const cv::Mat picture = blockPicture(320, 240);
    cv::Mat i420;
    cv::cvtColor(picture, i420, cv::COLOR_BGR2YUV_I420);
    // OpenCV returns I420 as one single-channel Mat of 360 rows: 240 of luma, then 120 rows' worth
    // of quarter-size U and V. This is a header on the first part, not a copy.
    const cv::Mat oracleLuma = i420.rowRange(0, 240);
    struct Case {
        Type type;
        int decode;  // OpenCV code that turns the payload back into BGR
        // Rows of the Mat that OpenCV's decoder expects: 4:2:0 data is 240 * 3 / 2 = 360
        // single-byte rows, while YUYV keeps 240 rows of two-byte pixels.
        int rows;
        int matType;
    };
    const Case cases[] = {
        {Type::NV12, cv::COLOR_YUV2BGR_NV12, 360, CV_8UC1},
        {Type::NV21, cv::COLOR_YUV2BGR_NV21, 360, CV_8UC1},
        {Type::YUV420p, cv::COLOR_YUV2BGR_I420, 360, CV_8UC1},
        {Type::YUV422i, cv::COLOR_YUV2BGR_YUYV, 240, CV_8UC2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(ImgFrame::typeToString(c.type));
        PixelData pixels = convertImage(picture, c.type);
        EXPECT_EQ(pixels.specs.width, 320u);
        EXPECT_EQ(pixels.specs.height, 240u);
        cv::Mat decoded;
        // Decoding also checks the chroma order: U and V swapped between NV12 and NV21 would give
        // wrong colours even though the luma agreed.
        cv::cvtColor(view(pixels, c.rows, 320, c.matType), decoded, c.decode);
        // Limited-range quantisation costs at most a few levels per channel.
        EXPECT_LE(maxDiff(decoded, picture), 4.0);
        // Only the 4:2:0 formats begin with a separate luma plane. YUYV interleaves luma with
        // chroma, hence its stride of 320 * 2 = 640 bytes and no plane comparison.
        if(c.type != Type::YUV422i) {
            EXPECT_LE(maxDiff(view(pixels, 240, 320, CV_8UC1), oracleLuma), 1.0);
            EXPECT_EQ(pixels.specs.stride, 320u);
            EXPECT_EQ(pixels.specs.p2Offset, 320u * 240u);
        } else {
            EXPECT_EQ(pixels.specs.stride, 640u);
        }
    }
}

TEST(PixelFormats, FullResolutionAndPlanarYuvMatchOpenCVPlanes) {
    const cv::Mat picture = blockPicture(320, 240);
    cv::Mat i420;
    cv::cvtColor(picture, i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat luma = i420.rowRange(0, 240);
    // I420's quarter-size chroma planes, blown up to the sizes each format keeps.
    const cv::Mat u4(120, 160, CV_8UC1, i420.data + 320 * 240), v4(120, 160, CV_8UC1, i420.data + 320 * 240 + 160 * 120);
    // U starts at byte 76800 and V at 96000. Nearest-neighbour enlargement is exact here because
    // chroma is constant over each 2x2 block: 4:4:4 needs 320x240 planes, 4:2:2 halves the width
    // only.
    cv::Mat uFull, vFull, uWide, vWide;
    cv::resize(u4, uFull, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    cv::resize(v4, vFull, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
    cv::resize(u4, uWide, cv::Size(160, 240), 0, 0, cv::INTER_NEAREST);
    cv::resize(v4, vWide, cv::Size(160, 240), 0, 0, cv::INTER_NEAREST);

    PixelData p444 = convertImage(picture, Type::YUV444p);
    EXPECT_LE(maxDiff(view(p444, 240, 320, CV_8UC1), luma), 1.0);
    // The plane offsets come from the returned specs, so this checks that they point at the real
    // planes as well as the plane contents.
    EXPECT_LE(maxDiff(view(p444, 240, 320, CV_8UC1, p444.specs.p2Offset), uFull), 1.0);
    EXPECT_LE(maxDiff(view(p444, 240, 320, CV_8UC1, p444.specs.p3Offset), vFull), 1.0);

    PixelData p422 = convertImage(picture, Type::YUV422p);
    EXPECT_LE(maxDiff(view(p422, 240, 160, CV_8UC1, p422.specs.p2Offset), uWide), 1.0);
    EXPECT_LE(maxDiff(view(p422, 240, 160, CV_8UC1, p422.specs.p3Offset), vWide), 1.0);

    PixelData i444 = convertImage(picture, Type::YUV444i);
    std::vector<cv::Mat> planes;
    cv::split(view(i444, 240, 320, CV_8UC3), planes);
    EXPECT_LE(maxDiff(planes[0], luma), 1.0);
    EXPECT_LE(maxDiff(planes[1], uFull), 1.0);
    EXPECT_LE(maxDiff(planes[2], vFull), 1.0);

    PixelData p400 = convertImage(picture, Type::YUV400p);
    EXPECT_EQ(p400.bytes.size(), 320u * 240u);
    EXPECT_LE(maxDiff(view(p400, 240, 320, CV_8UC1), luma), 1.0);

    // On a picture with detail in every pixel the luma still agrees and chroma stays close.
    const cv::Mat detailed = scenePicture(320, 240);
    cv::Mat detailedI420;
    cv::cvtColor(detailed, detailedI420, cv::COLOR_BGR2YUV_I420);
    PixelData nv12 = convertImage(detailed, Type::NV12);
    EXPECT_LE(maxDiff(view(nv12, 240, 320, CV_8UC1), detailedI420.rowRange(0, 240)), 1.0);
}

TEST(PixelFormats, RgbGreyAndHalfFloatFormatsEqualOpenCV) {
    const cv::Mat picture = scenePicture(160, 90);
    cv::Mat rgb, rgba, grey, half;
    cv::cvtColor(picture, rgb, cv::COLOR_BGR2RGB);
    cv::cvtColor(picture, rgba, cv::COLOR_BGR2RGBA);
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Mat> bgrPlanes, rgbPlanes;
    cv::split(picture, bgrPlanes);
    cv::split(rgb, rgbPlanes);
    cv::Mat bgrPlanar, rgbPlanar;
    // Stacking the planes vertically gives a 160x270 single-channel Mat with the same byte order
    // as a planar payload, so one comparison covers all three planes and their order.
    cv::vconcat(bgrPlanes, bgrPlanar);
    cv::vconcat(rgbPlanes, rgbPlanar);
    cv::Mat rgb16, rgbHalf, bgrHalf, bgrHalfPlanar, rgbHalfPlanar, greyHalf;
    // 257 spreads 8 bits over the full 16-bit range: 255 * 257 = 65535. The half-float formats
    // below instead keep the values 0 to 255 unscaled, and half floats hold those integers
    // exactly.
    rgb.convertTo(rgb16, CV_16UC3, 257.0);
    rgb.convertTo(rgbHalf, CV_16FC3);
    picture.convertTo(bgrHalf, CV_16FC3);
    bgrPlanar.convertTo(bgrHalfPlanar, CV_16FC1);
    rgbPlanar.convertTo(rgbHalfPlanar, CV_16FC1);
    grey.convertTo(greyHalf, CV_16FC1);

    struct Case {
        Type type;
        cv::Mat expected;
        // Zero where the conversion only reorders or scales exactly; the grey formats get a small
        // allowance because their weighted sum is rounded.
        double tolerance;
        std::uint32_t stride;
    };
    const Case cases[] = {
        {Type::RGB888i, rgb, 0, 480},          {Type::BGR888i, picture, 0, 480},     {Type::RGB888p, rgbPlanar, 0, 160},
        {Type::BGR888p, bgrPlanar, 0, 160},    {Type::RGBA8888, rgba, 0, 640},        {Type::RGB161616, rgb16, 0, 960},
        {Type::GRAY8, grey, 1, 160},           {Type::RGBF16F16F16i, rgbHalf, 0, 960}, {Type::BGRF16F16F16i, bgrHalf, 0, 960},
        {Type::RGBF16F16F16p, rgbHalfPlanar, 0, 320}, {Type::BGRF16F16F16p, bgrHalfPlanar, 0, 320}, {Type::GRAYF16, greyHalf, 2, 320},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(ImgFrame::typeToString(c.type));
        PixelData pixels = convertImage(picture, c.type);
        // Must stop the test on a mismatch, since the Mat built below reads exactly this many
        // bytes from the payload.
        ASSERT_EQ(pixels.bytes.size(), c.expected.total() * c.expected.elemSize());
        EXPECT_EQ(pixels.specs.stride, c.stride);
        const cv::Mat got(c.expected.rows, c.expected.cols, c.expected.type(), pixels.bytes.data());
        if(c.expected.depth() == CV_16F) {
            cv::Mat a, b;
            got.convertTo(a, CV_32F);
            c.expected.convertTo(b, CV_32F);
            EXPECT_LE(maxDiff(a, b), c.tolerance);
        } else {
            EXPECT_LE(maxDiff(got, c.expected), c.tolerance);
        }
    }
}

TEST(PixelFormats, RawFormatsHoldAnRggbMosaic) {
    // A flat colour demosaics to itself away from the border whatever the interpolation; a wrong
    // pattern order swaps red and blue.
    const cv::Mat flat(16, 16, CV_8UC3, cv::Scalar(30, 140, 220));
    PixelData raw8 = convertImage(flat, Type::RAW8);
    cv::Mat bgr;
    cv::cvtColor(view(raw8, 16, 16, CV_8UC1), bgr, cv::COLOR_BayerBG2BGR);  // OpenCV's name for R G / G B
    EXPECT_EQ(bgr.at<cv::Vec3b>(8, 8), cv::Vec3b(30, 140, 220));

    const cv::Mat picture = scenePicture(64, 32);
    PixelData base = convertImage(picture, Type::RAW8);
    const cv::Mat mosaic = view(base, 32, 64, CV_8UC1).clone();
    struct Case {
        Type type;
        int matType;
        // Factor from the RAW8 value to the wider one. RAW10 to RAW14 shift left, so 255 becomes
        // 1020 in RAW10; RAW16 and RAW32 repeat the byte, so 255 becomes 65535 and 4294967295.
        double scale;
    };
    for(const Case c : {Case{Type::RAW10, CV_16UC1, 4.0}, Case{Type::RAW12, CV_16UC1, 16.0}, Case{Type::RAW14, CV_16UC1, 64.0},
                        Case{Type::RAW16, CV_16UC1, 257.0}, Case{Type::RAW32, CV_32SC1, 16843009.0}}) {
        SCOPED_TRACE(ImgFrame::typeToString(c.type));
        PixelData pixels = convertImage(picture, c.type);
        cv::Mat expected;
        mosaic.convertTo(expected, CV_64F, c.scale);
        cv::Mat got;
        view(pixels, 32, 64, c.matType).convertTo(got, CV_64F);
        // The view reads RAW32 as signed, so samples of 128 and above come out negative; adding
        // 2^32 restores them. Doubles hold every 32-bit integer exactly, which allows the zero
        // tolerance.
        if(c.type == Type::RAW32) got.forEach<double>([](double& v, const int*) { v = v < 0 ? v + 4294967296.0 : v; });
        EXPECT_EQ(maxDiff(got, expected), 0.0);
    }

    // MIPI packing: four 10-bit values as their high bytes and one byte of low bits; two 12-bit
    // values as high bytes and a shared low nibble byte. Grey input is the sensor value itself.
    const cv::Mat greyRow = (cv::Mat_<std::uint8_t>(1, 4) << 0xFF, 0x00, 0x55, 0xAA);
    // Widening 0xFF to 10 bits gives 0x3FC, whose low two bits are zero, so the fifth byte is
    // 0x00. The same holds for the shared nibbles in PACK12.
    EXPECT_EQ(convertImage(greyRow, Type::PACK10).bytes, (std::vector<std::uint8_t>{0xFF, 0x00, 0x55, 0xAA, 0x00}));
    EXPECT_EQ(convertImage(greyRow, Type::PACK12).bytes, (std::vector<std::uint8_t>{0xFF, 0x00, 0x00, 0x55, 0xAA, 0x00}));
    // Unpacked samples are little-endian 16-bit words: 0x55 * 4 = 0x154 is stored as 0x54, 0x01.
    EXPECT_EQ(convertImage(greyRow, Type::RAW10).bytes, (std::vector<std::uint8_t>{0xFC, 0x03, 0x00, 0x00, 0x54, 0x01, 0xA8, 0x02}));
}

TEST(PixelFormats, RefusesWhatNoSensorProduces) {
    // cv::Mat takes rows first: this one is 15 wide and 10 high, the next 10 wide and 15 high. The
    // second therefore fails 4:2:0 by its height and PACK10 by its width, as 10 is not a multiple
    // of 4.
    const cv::Mat odd(10, 15, CV_8UC3, cv::Scalar::all(0));
    const cv::Mat oddRows(15, 10, CV_8UC3, cv::Scalar::all(0));
    struct Case {
        const cv::Mat* image;
        Type type;
        const char* why;
    };
    const Case cases[] = {
        {&odd, Type::NV12, "odd width, 4:2:0"},
        {&oddRows, Type::YUV420p, "odd height, 4:2:0"},
        {&odd, Type::YUV422i, "odd width, 4:2:2"},
        {&oddRows, Type::PACK10, "width not a multiple of 4"},
        {&odd, Type::LUT4, "palette formats are not camera output"},
        {&odd, Type::BITSTREAM, "encoded data is the encoder's"},
        {&odd, Type::NONE, "no format"},
        {&odd, static_cast<Type>(77), "outside the enumeration"},
    };
    for(const auto& c : cases) EXPECT_THROW(convertImage(*c.image, c.type), std::invalid_argument) << c.why;
    // GRAY8 is a supported target, so the refusal here comes from the 16-bit input.
    EXPECT_THROW(convertImage(cv::Mat(4, 4, CV_16UC1), Type::GRAY8), std::invalid_argument);
    EXPECT_FALSE(zel::emulator::canConvertTo(Type::HDR));
    EXPECT_TRUE(zel::emulator::canConvertTo(Type::RAW16));
}

}  // namespace
