// Depth colourisation against the same steps written with numpy and python3-opencv
// (colorize_oracle.py): percentiles, float32 scaling, rounding, colour map and black invalid pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "VisualizerFixture.hpp"
#include "zelvio/remote_connection/DepthColorization.hpp"

namespace {

using zel::utility::colorizeDepthFrame;

// Hands the image to the script as raw bytes without a header, so type, rows and columns travel on
// the command line, and reads back rows x cols x 3 bytes of colour. The scratch folder is named by
// a local, so both files have to be used before this function returns.
cv::Mat oracle(const cv::Mat& depth, float min, float max, int colormap, bool logScale) {
    const zel::test::ScratchDir scratch("colorize");
    const auto base = (scratch.path() / "depth").string();
    const cv::Mat packed = depth.clone();  // rows one after another, also for a view into a larger image
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // script opens the file. A named stream would still hold buffered bytes at that point.
    std::ofstream(base + ".in", std::ios::binary).write(reinterpret_cast<const char*>(packed.data), static_cast<std::streamsize>(packed.total() * packed.elemSize()));
    // The type in numpy's notation, little-endian for the wider ones. Whatever is neither CV_16U
    // nor CV_32F is read as single bytes.
    const char* dtype = depth.depth() == CV_16U ? "<u2" : depth.depth() == CV_32F ? "<f4" : "u1";
    // The quotes around the type keep a shell from taking its `<` as a redirection. std::to_string
    // writes six decimals, enough for the whole-number bounds used here.
    zel::test::vis::runCommand("/usr/bin/python3 " ZELVIO_REMOTE_TEST_DIR "/colorize_oracle.py " + base + ".in " + "'" + dtype + "' " + std::to_string(depth.rows) + " "
                               + std::to_string(depth.cols) + " " + std::to_string(min) + " " + std::to_string(max) + " " + std::to_string(colormap) + " "
                               + (logScale ? "1" : "0") + " " + base + ".out");
    cv::Mat out(depth.rows, depth.cols, CV_8UC3);
    std::ifstream(base + ".out", std::ios::binary).read(reinterpret_cast<char*>(out.data), static_cast<std::streamsize>(out.total() * 3));
    return out;
}

// The seed fixes the image, so two calls with the same type and seed give equal pixels. Each type
// gets values that fit it: for 8 bits 9000 / 36 = 250, and for floats the factor 0.37 gives
// fractions, up to about 3330.
cv::Mat randomDepth(int type, unsigned seed) {
    std::mt19937 rng(seed);
    cv::Mat depth(60, 80, type);
    std::uniform_int_distribution<int> mm(0, 9000);
    for(int y = 0; y < depth.rows; ++y) {
        for(int x = 0; x < depth.cols; ++x) {
            const int v = mm(rng) < 500 ? 0 : mm(rng);  // about one pixel in twenty without a value
            if(type == CV_16U) depth.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(v);
            else if(type == CV_8U) depth.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(v / 36);
            else depth.at<float>(y, x) = static_cast<float>(v) * 0.37f;
        }
    }
    return depth;
}

// Counts channel values, not pixels: reshape(1) lays the three channels side by side, as
// countNonZero takes one channel only, and a pixel with another colour can count up to three
// times.
std::size_t differing(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a.reshape(1), b.reshape(1), diff);
    return static_cast<std::size_t>(cv::countNonZero(diff));
}

TEST(DepthColorization, MatchesTheNumpyReference) {
    // The special values replace the first five pixels of row 0; the rest stays ordinary depth, so
    // the percentiles still have plenty to work on.
    cv::Mat withSpecials = randomDepth(CV_32F, 7);
    withSpecials.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
    withSpecials.at<float>(0, 1) = std::numeric_limits<float>::infinity();
    withSpecials.at<float>(0, 2) = -std::numeric_limits<float>::infinity();
    withSpecials.at<float>(0, 3) = -5.0f;
    withSpecials.at<float>(0, 4) = 3.0e38f;
    struct Case {
        cv::Mat depth;
        float min, max;
        cv::ColormapTypes colormap;
        bool logScale;
        const char* why;
    };
    // Bounds of 0 and 0 ask for automatic ones. In the second case 9000 x 7 = 63000 still fits 16
    // bits, so the product passes 32767 without saturating at 65535.
    const std::vector<Case> cases{
        {randomDepth(CV_16U, 1), 0, 0, cv::COLORMAP_JET, false, "automatic bounds from the percentiles"},
        {cv::Mat(randomDepth(CV_16U, 4) * 7), 0, 0, cv::COLORMAP_JET, false, "16-bit values above 32767 are counted unsigned"},
        {randomDepth(CV_16U, 5)(cv::Rect(3, 2, 50, 40)), 0, 0, cv::COLORMAP_JET, false, "a view into a larger image: only its own pixels count"},
        {randomDepth(CV_8U, 6), 0, 0, cv::COLORMAP_JET, false, "8-bit input, automatic bounds"},
        {randomDepth(CV_16U, 2), 1000, 2000, cv::COLORMAP_HOT, false, "fixed bounds: values outside take the end colours"},
        {randomDepth(CV_16U, 3), 0, 0, cv::COLORMAP_TURBO, true, "logarithmic, bounds taken on raw values first"},
        {withSpecials, 0, 0, cv::COLORMAP_JET, false, "NaN, infinities and negatives are black and outside the percentiles"},
        {withSpecials, 100, 2000, cv::COLORMAP_BONE, false, "a huge value saturates to the last colour"},
    };
    for(const auto& c : cases) {
        const cv::Mat ours = colorizeDepthFrame(c.depth, c.min, c.max, c.colormap, c.logScale);
        const cv::Mat expected = oracle(c.depth, c.min, c.max, c.colormap, c.logScale);
        ASSERT_EQ(ours.type(), CV_8UC3) << c.why;
        // A logarithm may differ in its last bit between libraries: allow a rare neighbour colour.
        const std::size_t allowed = c.logScale ? c.depth.total() / 500 : 0;
        // The logarithmic image has 60 x 80 = 4800 pixels, so 4800 / 500 = 9 channel values may
        // differ; the linear cases must match exactly.
        EXPECT_LE(differing(ours, expected), allowed) << c.why;
    }
}

// Needs no script: the expected colours come from OpenCV's own map, applied to a ramp.
TEST(DepthColorization, BoundsAndBlackImages) {
    // Column i holds the value i, so after applyColorMap column i of `jet` is the colour of index
    // i.
    cv::Mat lut(1, 256, CV_8U);
    for(int i = 0; i < 256; ++i) lut.at<std::uint8_t>(0, i) = static_cast<std::uint8_t>(i);
    cv::Mat jet;
    cv::applyColorMap(lut, jet, cv::COLORMAP_JET);
    const auto entry = [&](int i) { return jet.at<cv::Vec3b>(0, i); };

    // One pixel for each outcome: inside, below, above, without a value. 500 would scale to -127.5
    // and 3000 to 510, and they are held at 0 and 255. Entry 0 of this map is a dark blue, so a
    // pixel below the bound stays distinct from a black one without a value.
    cv::Mat depth = (cv::Mat_<std::uint16_t>(1, 4) << 1200, 500, 3000, 0);
    const cv::Mat out = colorizeDepthFrame(depth, 1000, 2000, cv::COLORMAP_JET, false);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), entry(51)) << "(1200 - 1000) x 255 / 1000 = 51";
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1), entry(0)) << "below the lower bound";
    EXPECT_EQ(out.at<cv::Vec3b>(0, 2), entry(255)) << "above the upper bound";
    EXPECT_EQ(out.at<cv::Vec3b>(0, 3), cv::Vec3b(0, 0, 0)) << "no value";

    struct Black {
        cv::Mat depth;
        const char* why;
    };
    // Inputs that leave no range to scale over, or are no single-channel depth: the answer is a
    // black image of the input's size, not an error or an empty one.
    const std::vector<Black> blacks{
        {cv::Mat::zeros(3, 5, CV_16U), "no valid pixel"},
        {cv::Mat(3, 5, CV_16U, cv::Scalar(700)), "all valid pixels alike: the percentiles are equal"},
        {(cv::Mat_<std::uint16_t>(1, 3) << 0, 900, 0), "one valid pixel: both percentile indices are 0"},
        {cv::Mat(3, 5, CV_8UC3, cv::Scalar(1, 2, 3)), "three channels"},
    };
    for(const auto& b : blacks) {
        const cv::Mat result = colorizeDepthFrame(b.depth, 0, 0, cv::COLORMAP_JET, false);
        EXPECT_EQ(result.size(), b.depth.size()) << b.why;
        EXPECT_EQ(result.type(), CV_8UC3) << b.why;
        EXPECT_EQ(cv::countNonZero(result.reshape(1)), 0) << b.why;
    }
    // With no pixels at all the result is empty too, and the call must not throw.
    EXPECT_TRUE(colorizeDepthFrame(cv::Mat(), 0, 0, cv::COLORMAP_JET, false).empty());
}

// The overload for frames: the pixels must equal those of the cv::Mat overload, whose colours the
// tests above check, and number and timestamp must carry over.
TEST(DepthColorization, FrameFormKeepsMetadata) {
    zel::ImgFrame depth;
    depth.setCvFrame(randomDepth(CV_16U, 4), zel::ImgFrame::Type::RAW16);
    depth.setSequenceNum(42);
    // A fixed time point rather than now(), so a result stamped at the time of conversion would
    // not pass.
    const auto stamp = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1234));
    depth.setTimestamp(stamp);
    auto coloured = colorizeDepthFrame(depth, 0, 0, cv::COLORMAP_JET, false);
    EXPECT_EQ(coloured.getType(), zel::ImgFrame::Type::BGR888i);
    EXPECT_EQ(coloured.getSequenceNum(), 42);
    EXPECT_EQ(coloured.getTimestamp(), stamp);
    EXPECT_EQ(coloured.getWidth(), 80u);
    const cv::Mat expected = colorizeDepthFrame(depth.getCvFrame(), 0, 0, cv::COLORMAP_JET, false);
    EXPECT_EQ(differing(coloured.getCvFrame(), expected), 0u);
}

}  // namespace
