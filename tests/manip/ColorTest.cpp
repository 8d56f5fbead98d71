// The colour stage through the engine, on raw frames written by ffmpeg (testsrc, -f rawvideo):
// against cv::cvtColor / cv::cvtColorTwoPlane, and exact on the BT.601 vectors of the family.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ManipTestSupport.hpp"

namespace {

using namespace maniptest;
using zel::ImageManipConfig;

// Puts small pictures through the engine's colour conversion and compares the output planes with
// what OpenCV makes of the same input, or with fixed exact values. ffmpegFrame supplies raw bytes,
// sources cuts them into planes per pixel type, and frameOf and run take those planes to an Output
// whose planes are read back as cv::Mat. bgrOf gives the reference picture from which the other
// expected forms are derived. The size matters to the helpers: chroma halves both sides, and
// packing I420 needs a height divisible by 4.
constexpr int kW = 96, kH = 64;

// One testsrc frame in ffmpeg's pixel format `pixFmt`, read from ffmpeg's standard output.
std::vector<std::uint8_t> ffmpegFrame(const std::string& pixFmt) {
    // The trailing "-" sends the raw bytes to standard output, and -nostdin keeps ffmpeg from
    // reading the terminal of the test run. With "-v error" normal log lines stay off the error
    // stream.
    const std::string cmd = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=" + std::to_string(kW) + "x" + std::to_string(kH) + ":rate=1 -frames:v 1 -pix_fmt " + pixFmt
                            + " -f rawvideo -";
    // pclose is the deleter, so the pipe is closed on each way out of the function. A null pipe is
    // never passed to it, because unique_ptr skips the deleter for null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::uint8_t> bytes;
    // This covers popen itself failing. A shell that starts but finds no ffmpeg gives a valid pipe
    // with no bytes, so the result is empty in that case too, and the size check in sources
    // reports both.
    if(!pipe) return bytes;
    std::uint8_t chunk[4096];
    // fread may return less than a full chunk, so only n bytes are appended. An NV12 frame of 9216
    // bytes needs at least three reads, and a count of 0 ends the loop.
    std::size_t n = 0;
    while((n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

// The planes of each engine source type, made from ffmpeg's frames.
struct Source {
    Type type;
    // The order of the planes follows the type: Y, U, V for YUV420p, Y then interleaved UV for
    // NV12, and the order of the letters in the name for the planar RGB types.
    std::vector<cv::Mat> planes;
};

// Each entry shows the same testsrc picture in another layout. The planes are clones, so they
// outlive the byte vectors local to this function.
std::vector<Source> sources() {
    auto nv12 = ffmpegFrame("nv12");
    auto i420 = ffmpegFrame("yuv420p");
    auto rgb = ffmpegFrame("rgb24");
    auto bgr = ffmpegFrame("bgr24");
    auto gray = ffmpegFrame("gray");
    // 96 * 64 = 6144 luma bytes plus 3072 chroma bytes make 9216. An absent or failing ffmpeg
    // shows up here as a size of 0 or a short count.
    EXPECT_EQ(nv12.size(), static_cast<std::size_t>(kW * kH * 3 / 2)) << "ffmpeg could not write the test frames";
    // A cv::Mat built on b.data() only borrows the memory, so clone() is needed before the vector
    // goes away. The offset counts bytes, while w and h count elements: the NV12 chroma is 48 x 32
    // two-byte elements starting at byte 6144.
    const auto mat = [](std::vector<std::uint8_t>& b, std::size_t offset, int w, int h, int type) { return cv::Mat(h, w, type, b.data() + offset).clone(); };
    const cv::Mat rgbI = mat(rgb, 0, kW, kH, CV_8UC3), bgrI = mat(bgr, 0, kW, kH, CV_8UC3);
    cv::Mat rgbP[3];
    cv::split(rgbI, rgbP);
    // In the I420 bytes U starts at 6144 and V at 6144 * 5 / 4 = 7680, each 48 * 32 = 1536 bytes
    // long. The planar RGB entries share the split planes, and BGR888p just lists them in reverse.
    return {
        {Type::NV12, {mat(nv12, 0, kW, kH, CV_8UC1), mat(nv12, kW * kH, kW / 2, kH / 2, CV_8UC2)}},
        {Type::YUV420p, {mat(i420, 0, kW, kH, CV_8UC1), mat(i420, kW * kH, kW / 2, kH / 2, CV_8UC1), mat(i420, kW * kH * 5 / 4, kW / 2, kH / 2, CV_8UC1)}},
        {Type::RGB888i, {rgbI}},
        {Type::BGR888i, {bgrI}},
        {Type::RGB888p, {rgbP[0], rgbP[1], rgbP[2]}},
        {Type::BGR888p, {rgbP[2], rgbP[1], rgbP[0]}},
        {Type::GRAY8, {mat(gray, 0, kW, kH, CV_8UC1)}},
    };
}

// BGR of a source as OpenCV converts it (the oracle), and the luma mask where the YUV
// comparisons hold (Y >= 16).
cv::Mat bgrOf(const Source& s, cv::Mat* mask) {
    cv::Mat bgr;
    *mask = cv::Mat(kH, kW, CV_8UC1, cv::Scalar(255));
    // GRAY8 falls to the default branch and yields an empty picture, so callers have to skip that
    // type.
    switch(s.type) {
        case Type::NV12:
            // The comparison that follows writes 255 where luma is at least 16 and 0 elsewhere,
            // which is the form cv::norm expects of a mask.
            cv::cvtColorTwoPlane(s.planes[0], s.planes[1], bgr, cv::COLOR_YUV2BGR_NV12);
            *mask = s.planes[0] >= 16;
            break;
        case Type::YUV420p: {
            cv::Mat packed;
            // OpenCV takes I420 as one single-channel picture, and vconcat needs equal widths.
            // Each 48 x 32 chroma plane is therefore viewed as 16 rows of 96 bytes, giving 64 + 16
            // + 16 = 96 rows. reshape can change the row count because the cloned planes are
            // continuous.
            cv::vconcat(std::vector<cv::Mat>{s.planes[0], s.planes[1].reshape(1, kH / 4), s.planes[2].reshape(1, kH / 4)}, packed);
            cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_I420);
            *mask = s.planes[0] >= 16;
            break;
        }
        case Type::RGB888i:
            cv::cvtColor(s.planes[0], bgr, cv::COLOR_RGB2BGR);
            break;
        case Type::BGR888i:
            bgr = s.planes[0].clone();
            break;
        case Type::RGB888p:
            // The planes arrive as R, G, B and merge writes channels in list order, so they are
            // listed backwards to get BGR.
            cv::merge(std::vector<cv::Mat>{s.planes[2], s.planes[1], s.planes[0]}, bgr);
            break;
        case Type::BGR888p:
            cv::merge(std::vector<cv::Mat>{s.planes[0], s.planes[1], s.planes[2]}, bgr);
            break;
        default:
            break;
    }
    return bgr;
}

// NORM_INF gives the largest absolute difference over all channels of the pixels where the mask is
// not 0. One wrong pixel is enough to exceed a limit, with no averaging to hide it.
double maskedDiff(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    return cv::norm(a, b, cv::NORM_INF, mask);
}

TEST(ColorStage, ToRgbAndGreyTargetsAgainstOpenCv) {
    for(const auto& s : sources()) {
        // bgrOf has no reference for grey input; GreySourcesAndUnsupportedPairs covers that type.
        if(s.type == Type::GRAY8) continue;
        cv::Mat mask;
        // The expected RGB, grey and planar pictures are all derived from this one BGR reference,
        // so a failure in a single target points to that target rather than to the source.
        const cv::Mat bgr = bgrOf(s, &mask);
        cv::Mat rgb, grey, bgrPlanes[3];
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::split(bgr, bgrPlanes);
        const auto frame = frameOf(s.type, s.planes);
        const std::string why = "from type " + std::to_string(static_cast<int>(s.type));
        EXPECT_LE(maskedDiff(run(ImageManipConfig().setFrameType(Type::BGR888i), *frame).plane(0, CV_8UC3, kW, kH), bgr, mask), 1) << why;
        EXPECT_LE(maskedDiff(run(ImageManipConfig().setFrameType(Type::RGB888i), *frame).plane(0, CV_8UC3, kW, kH), rgb, mask), 1) << why;
        const Output planar = run(ImageManipConfig().setFrameType(Type::BGR888p), *frame);
        for(int p = 0; p < 3; ++p) EXPECT_LE(maskedDiff(planar.plane(p, CV_8UC1, kW, kH), bgrPlanes[p], mask), 1) << why << " plane " << p;
        const Output rgbPlanar = run(ImageManipConfig().setFrameType(Type::RGB888p), *frame);
        // bgrPlanes runs blue, green, red, so the red plane 0 of RGB888p is compared with index 2
        // - 0 = 2.
        for(int p = 0; p < 3; ++p) EXPECT_LE(maskedDiff(rgbPlanar.plane(p, CV_8UC1, kW, kH), bgrPlanes[2 - p], mask), 1) << why << " plane " << p;
        // Grey of the YUV sources goes through our own BGR; one unit from each step.
        EXPECT_LE(maskedDiff(run(ImageManipConfig().setFrameType(Type::GRAY8), *frame).plane(0, CV_8UC1, kW, kH), grey, mask), 2) << why;
    }
}

TEST(ColorStage, ToYuvAgainstOpenCvOnBlockConstantPictures) {
    // Chroma of each 2x2 block comes from its top-left pixel; on pictures constant over 2x2 blocks
    // that equals OpenCV's conversion.
    const cv::Mat rgb = [] {
        for(auto& s : sources())
            if(s.type == Type::RGB888i) {
                cv::Mat half, full;
                // Halving with INTER_AREA averages each 2x2 block, and doubling with INTER_NEAREST
                // repeats that average four times. The result has the original size and is
                // constant over the blocks that share a chroma sample.
                cv::resize(s.planes[0], half, cv::Size(kW / 2, kH / 2), 0, 0, cv::INTER_AREA);
                cv::resize(half, full, cv::Size(kW, kH), 0, 0, cv::INTER_NEAREST);
                return full;
            }
        return cv::Mat();
    }();
    cv::Mat i420;
    cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
    // The I420 result has 96 rows of 96 bytes: Y in rows 0 to 63, U in 64 to 79, V in 80 to 95.
    // reshape turns the 16 rows of each chroma part into 32 rows of 48 without copying, so y, u
    // and v stay views into i420.
    const cv::Mat y = i420.rowRange(0, kH), u = i420.rowRange(kH, kH + kH / 4).reshape(1, kH / 2), v = i420.rowRange(kH + kH / 4, kH + kH / 2).reshape(1, kH / 2);
    cv::Mat bgr, rgbP[3];
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::split(rgb, rgbP);
    // The same picture in four layouts, so one set of expected Y, U and V planes serves all of
    // them.
    const std::vector<Source> inputs = {{Type::RGB888i, {rgb}}, {Type::BGR888i, {bgr}}, {Type::RGB888p, {rgbP[0], rgbP[1], rgbP[2]}}, {Type::BGR888p, {rgbP[2], rgbP[1], rgbP[0]}}};
    for(const auto& s : inputs) {
        const auto frame = frameOf(s.type, s.planes);
        const std::string why = "from type " + std::to_string(static_cast<int>(s.type));
        const Output yuv = run(ImageManipConfig().setFrameType(Type::YUV420p), *frame);
        EXPECT_LE(maxDiff(yuv.plane(0, CV_8UC1, kW, kH), y), 1) << why;
        EXPECT_LE(maxDiff(yuv.plane(1, CV_8UC1, kW / 2, kH / 2), u), 1) << why;
        EXPECT_LE(maxDiff(yuv.plane(2, CV_8UC1, kW / 2, kH / 2), v), 1) << why;
        const Output nv12 = run(ImageManipConfig().setFrameType(Type::NV12), *frame);
        cv::Mat uv;
        // NV12 interleaves chroma with U first, so merging u and v in this order gives its second
        // plane.
        cv::merge(std::vector<cv::Mat>{u, v}, uv);
        EXPECT_LE(maxDiff(nv12.plane(0, CV_8UC1, kW, kH), y), 1) << why;
        EXPECT_LE(maxDiff(nv12.plane(1, CV_8UC2, kW / 2, kH / 2), uv), 1) << why;
    }
}

TEST(ColorStage, ExactOnTheFamilyVectors) {
    struct YuvCase {
        int y, u, v, r, g, b;
    };
    // With the usual BT.601 factors, 1.164 * (126 - 16) is about 128.1, giving grey 128. For (82,
    // 90, 240) red comes to about 255.6 and is held at 255, green is about 0.7 and rounds to 1,
    // and blue is about 0.1 and becomes 0.
    for(const YuvCase c : {YuvCase{16, 128, 128, 0, 0, 0}, YuvCase{235, 128, 128, 255, 255, 255}, YuvCase{126, 128, 128, 128, 128, 128}, YuvCase{82, 90, 240, 255, 1, 0}}) {
        const auto frame = frameOf(Type::YUV420p, {cv::Mat(2, 2, CV_8UC1, cv::Scalar(c.y)), cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.u)), cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.v))});
        const Output out = run(ImageManipConfig().setFrameType(Type::RGB888i), *frame);
        // Pixel (1, 1) lies diagonally opposite the top-left one and still has to use the
        // picture's single chroma sample.
        EXPECT_EQ(out.plane(0, CV_8UC3, 2, 2).at<cv::Vec3b>(1, 1), cv::Vec3b(c.r, c.g, c.b)) << c.y << "," << c.u << "," << c.v;
    }
    struct RgbCase {
        int r, g, b, y, u, v;
    };
    // These values fix the rounding as well as the formula. Red has a luma of about 81.5 and a V
    // of about 239.9, and 81 and 239 are what remains when the fraction is dropped; white likewise
    // ends at chroma 127, not 128.
    for(const RgbCase c : {RgbCase{255, 255, 255, 235, 127, 127}, RgbCase{255, 0, 0, 81, 90, 239}, RgbCase{0, 0, 0, 16, 128, 128}}) {
        const auto frame = frameOf(Type::RGB888i, {cv::Mat(2, 2, CV_8UC3, cv::Scalar(c.r, c.g, c.b))});
        const Output yuv = run(ImageManipConfig().setFrameType(Type::YUV420p), *frame);
        EXPECT_EQ(yuv.plane(0, CV_8UC1, 2, 2).at<std::uint8_t>(1, 1), c.y);
        EXPECT_EQ(yuv.plane(1, CV_8UC1, 1, 1).at<std::uint8_t>(0, 0), c.u);
        EXPECT_EQ(yuv.plane(2, CV_8UC1, 1, 1).at<std::uint8_t>(0, 0), c.v);
        const Output nv12 = run(ImageManipConfig().setFrameType(Type::NV12), *frame);
        EXPECT_EQ(nv12.plane(1, CV_8UC2, 1, 1).at<cv::Vec2b>(0, 0), cv::Vec2b(c.u, c.v));
    }
    // The background colour of a warp into YUV: red is (82, 90, 240), black (16, 128, 128).
    for(auto [r, g, b, y, u, v] : {std::array<int, 6>{255, 0, 0, 82, 90, 240}, std::array<int, 6>{0, 0, 0, 16, 128, 128}}) {
        ImageManipConfig config;
        // The crop starts at x = 2 in a picture 4 wide, so output columns 0 and 1 come from the
        // source while 2 and 3 lie outside it and take the background. Red is (82, 90, 240) here
        // but (81, 90, 239) in the conversion above, so the two paths round differently.
        config.addCrop(2, 0, 4, 2).setBackgroundColor(r, g, b);
        const auto frame = frameOf(Type::NV12, {cv::Mat(4, 4, CV_8UC1, cv::Scalar(50)), cv::Mat(2, 2, CV_8UC2, cv::Scalar(60, 70))});
        const Output out = run(config, *frame);
        EXPECT_EQ(out.plane(0, CV_8UC1, 4, 2).at<std::uint8_t>(0, 3), y);
        // Chroma sample 1 covers output columns 2 and 3, both background, so nothing of the
        // source's (60, 70) may show in it.
        EXPECT_EQ(out.plane(1, CV_8UC2, 2, 1).at<cv::Vec2b>(0, 1), cv::Vec2b(u, v));
    }
}

TEST(ColorStage, GreySourcesAndUnsupportedPairs) {
    cv::Mat grey = noise(kW + 1, kH, CV_8UC1, 11);  // odd width: source rows shorter than the output's 128-byte rows
    const auto frame = frameOf(Type::GRAY8, {grey});
    const Output nv12 = run(ImageManipConfig().setFrameType(Type::NV12), *frame);
    EXPECT_EQ(maxDiff(nv12.plane(0, CV_8UC1, kW + 1, kH), grey), 0) << "luma copied row by row";
    // An odd width rounds up: (97 + 1) / 2 = 49 chroma columns, so the last luma column has a
    // sample of its own.
    EXPECT_EQ(cv::norm(nv12.plane(1, CV_8UC2, (kW + 1) / 2, kH / 2) - cv::Scalar(128, 128), cv::NORM_INF), 0) << "neutral chroma";
    const Output raw8 = run(ImageManipConfig().setFrameType(Type::RAW8), *frame);
    EXPECT_EQ(maxDiff(raw8.plane(0, CV_8UC1, kW + 1, kH), grey), 0);

    // No conversion from grey to YUV420p: refused, where before the grey bytes went out as YUV420p.
    try {
        run(ImageManipConfig().setFrameType(Type::YUV420p), *frame);
        ADD_FAILURE() << "grey became YUV420p";
    } catch(const std::runtime_error& e) {
        // The text is compared whole, including the numbers for the source and target types, so
        // renumbering the enum breaks this check as much as rewording the message.
        EXPECT_STREQ(e.what(), "Convert color from 30 to 2 not supported or failed.");
    }
}

// A frame the engine wrote in its padded YUV layout, at a width whose rows and planes are padded,
// read back: by the engine itself (a second ImageManip after the first) and by getCvFrame. The
// oracle is OpenCV's conversion of the written planes, packed.
TEST(ColorStage, PaddedYuvOutputReadsBack) {
    const int w = 300, h = 200;
    // Noise at half size, doubled by nearest neighbour, is constant over 2x2 blocks, so taking
    // chroma from one pixel of a block loses nothing.
    cv::Mat blocks = noise(w / 2, h / 2, CV_8UC3, 4), bgr;
    cv::resize(blocks, bgr, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
    const auto source = frameOf(Type::BGR888i, {bgr});
    for(const Type type : {Type::YUV420p, Type::NV12}) {
        SCOPED_TRACE(static_cast<int>(type));
        const Output yuv = run(ImageManipConfig().setFrameType(type), *source);
        // 200 * 3 / 2 = 300 rows of 300 bytes hold luma and chroma without gaps, the layout
        // cvtColor takes for both YUV forms.
        cv::Mat packed(h * 3 / 2, w, CV_8UC1), expected;
        yuv.plane(0, CV_8UC1, w, h).copyTo(packed.rowRange(0, h));
        if(type == Type::YUV420p) {
            // The destination is a header over packed's own memory. Size and type match the
            // source, so copyTo fills that memory instead of allocating a new buffer. U starts at
            // row 200 and V follows 300 * 200 / 4 = 15000 bytes later.
            yuv.plane(1, CV_8UC1, w / 2, h / 2).copyTo(cv::Mat(h / 2, w / 2, CV_8UC1, packed.ptr(h)));
            yuv.plane(2, CV_8UC1, w / 2, h / 2).copyTo(cv::Mat(h / 2, w / 2, CV_8UC1, packed.ptr(h) + w * h / 4));
            cv::cvtColor(packed, expected, cv::COLOR_YUV2BGR_I420);
        } else {
            yuv.plane(1, CV_8UC2, w / 2, h / 2).copyTo(cv::Mat(h / 2, w / 2, CV_8UC2, packed.ptr(h)));
            cv::cvtColor(packed, expected, cv::COLOR_YUV2BGR_NV12);
        }
        zel::ImgFrame written = yuv.frame;
        // The copied frame keeps the layout the engine described and gets the output bytes as its
        // data, so both readers below work from the written strides and plane offsets.
        written.data = yuv.memory;
        const Output back = run(ImageManipConfig().setFrameType(Type::BGR888i), written);
        EXPECT_LE(maxDiff(back.plane(0, CV_8UC3, w, h), expected), 1) << "the engine reading its own output";
        const cv::Mat converted = written.getCvFrame();
        // The size has to match before the pixels can be compared. A picture built from padded
        // rows would come out wider than 300, and ASSERT stops there.
        ASSERT_EQ(converted.size(), expected.size()) << "padded luma rows are no picture rows";
        // No tolerance here, unlike the engine's own reading above: getCvFrame has to match
        // OpenCV's conversion of the packed planes bit for bit.
        EXPECT_EQ(maxDiff(converted, expected), 0);
    }
}

}  // namespace
