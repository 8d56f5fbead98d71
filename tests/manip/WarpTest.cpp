// The warp stage through the engine. Oracles: cv::flip, cv::rotate, cv::resize and cv::Mat regions
// byte for byte (sampling at pixel centres), and an affine ramp, which bilinear sampling reproduces
// exactly, evaluated at the pre-image of every output pixel centre (independent of OpenCV's code).
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgproc.hpp>

#include "ManipTestSupport.hpp"

namespace {

using namespace maniptest;
using zel::ImageManipConfig;

// Ties one step of the configuration to the OpenCV call that must give the same pixels. The tests
// also compare the why text to pick out "scale by 0.5" and "integer crop", so a changed label
// silently changes which branch runs.
struct GeometryCase {
    const char* why;
    std::function<void(ImageManipConfig&)> configure;
    std::function<cv::Mat(const cv::Mat&)> oracle;
};

const std::vector<GeometryCase>& geometryCases() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for both tests that loop over it.
    static const std::vector<GeometryCase> cases = {
        {"horizontal flip", [](ImageManipConfig& c) { c.addFlipHorizontal(); }, [](const cv::Mat& m) { cv::Mat o; cv::flip(m, o, 1); return o; }},
        {"vertical flip", [](ImageManipConfig& c) { c.addFlipVertical(); }, [](const cv::Mat& m) { cv::Mat o; cv::flip(m, o, 0); return o; }},
        {"rotation by 180", [](ImageManipConfig& c) { c.addRotateDeg(180); }, [](const cv::Mat& m) { cv::Mat o; cv::rotate(m, o, cv::ROTATE_180); return o; }},
        {"rotation by 90 turns clockwise", [](ImageManipConfig& c) { c.addRotateDeg(90); }, [](const cv::Mat& m) { cv::Mat o; cv::rotate(m, o, cv::ROTATE_90_CLOCKWISE); return o; }},
        {"rotation by -90", [](ImageManipConfig& c) { c.addRotateDeg(-90); }, [](const cv::Mat& m) { cv::Mat o; cv::rotate(m, o, cv::ROTATE_90_COUNTERCLOCKWISE); return o; }},
        {"scale by 0.5", [](ImageManipConfig& c) { c.addScale(0.5f, 0.5f); }, [](const cv::Mat& m) { cv::Mat o; cv::resize(m, o, cv::Size(m.cols / 2, m.rows / 2), 0, 0, cv::INTER_LINEAR); return o; }},
        {"integer crop", [](ImageManipConfig& c) { c.addCrop(10, 6, 30, 20); }, [](const cv::Mat& m) { return m(cv::Rect(10, 6, 30, 20)).clone(); }},
    };
    return cases;
}

// The source is noise, so a result shifted by one pixel or with swapped axes differs clearly. It
// is 64 x 48 rather than square, which makes a quarter turn visible in the size as well: 48 x 64.
TEST(WarpStage, EqualsOpenCvGeometryByteForByte) {
    struct Format {
        Type type;
        int cvType;
    };
    for(const Format f : {Format{Type::GRAY8, CV_8UC1}, Format{Type::RAW16, CV_16UC1}, Format{Type::BGR888i, CV_8UC3}}) {
        const cv::Mat source = noise(64, 48, f.cvType, 3);
        // Flips, quarter turns and the crop land on source pixel centres and copy values. The half
        // scale does not: output centre 0.5 maps back to 0.5 / 0.5 = 1.0, midway between the
        // centres 0.5 and 1.5, so four pixels are averaged and rounding matters.
        for(const auto& c : geometryCases()) {
            ImageManipConfig config;
            c.configure(config);
            const Output out = run(config, *frameOf(f.type, {source}));
            const cv::Mat expected = c.oracle(source);
            // The size is asserted before the plane is read, because the view below is laid over
            // the output with the expected size.
            ASSERT_EQ(out.frame.getWidth(), static_cast<std::uint32_t>(expected.cols)) << c.why;
            ASSERT_EQ(out.frame.getHeight(), static_cast<std::uint32_t>(expected.rows)) << c.why;
            // 16-bit values round once more in the warp than in cv::resize.
            const double tolerance = std::string(c.why) == "scale by 0.5" && f.type == Type::RAW16 ? 1 : 0;
            EXPECT_LE(maxDiff(out.plane(0, f.cvType, expected.cols, expected.rows), expected), tolerance) << c.why << ", type " << static_cast<int>(f.type);
        }
    }
}

TEST(WarpStage, PlanarAndChromaPlanesFollowTheLuma) {
    // Planar RGB: every plane as the single-plane oracle.
    const cv::Mat r = noise(64, 48, CV_8UC1, 1), g = noise(64, 48, CV_8UC1, 2), b = noise(64, 48, CV_8UC1, 4);
    for(const auto& c : geometryCases()) {
        ImageManipConfig config;
        c.configure(config);
        const Output out = run(config, *frameOf(Type::RGB888p, {r, g, b}));
        const cv::Mat expected[3] = {c.oracle(r), c.oracle(g), c.oracle(b)};
        for(int p = 0; p < 3; ++p) EXPECT_EQ(maxDiff(out.plane(p, CV_8UC1, expected[p].cols, expected[p].rows), expected[p]), 0) << c.why << " plane " << p;
    }
    // NV12 and YUV420p: chroma at half size, ratio 2, translations halved; flips, rotations and even
    // crops keep chroma samples on chroma samples.
    const cv::Mat y = noise(64, 48, CV_8UC1, 5), uv = noise(32, 24, CV_8UC2, 6);
    cv::Mat uvPlanes[2];
    // The same chroma serves both layouts: interleaved for NV12, split into U and V for YUV420p,
    // so a single expected result covers the two.
    cv::split(uv, uvPlanes);
    for(const auto& c : geometryCases()) {
        if(std::string(c.why) == "scale by 0.5") continue;  // chroma of 32 x 24 halves to a different rounding
        ImageManipConfig config;
        c.configure(config);
        // The crop from configure is cleared before an equal one is added, so the list holds a
        // single crop. Its numbers must stay twice those of the chroma rectangle below.
        if(std::string(c.why) == "integer crop") config.clearOps().addCrop(10, 6, 30, 20);
        const cv::Mat expectedY = c.oracle(y);
        cv::Mat expectedUv;
        if(std::string(c.why) == "integer crop") {
            // Offsets and size halve: (10, 6, 30, 20) becomes (5, 3, 15, 10). The luma oracle
            // cannot be used here, as its rectangle would reach column 40 of a plane 32 wide and
            // cv::Mat would throw.
            expectedUv = uv(cv::Rect(5, 3, 15, 10)).clone();
        } else {
            expectedUv = c.oracle(uv);
        }
        const Output nv12 = run(config, *frameOf(Type::NV12, {y, uv}));
        EXPECT_EQ(maxDiff(nv12.plane(0, CV_8UC1, expectedY.cols, expectedY.rows), expectedY), 0) << c.why << " NV12 luma";
        EXPECT_EQ(maxDiff(nv12.plane(1, CV_8UC2, expectedUv.cols, expectedUv.rows), expectedUv), 0) << c.why << " NV12 chroma";
        const Output yuv = run(config, *frameOf(Type::YUV420p, {y, uvPlanes[0], uvPlanes[1]}));
        cv::Mat expectedU[2];
        cv::split(expectedUv, expectedU);
        EXPECT_EQ(maxDiff(yuv.plane(1, CV_8UC1, expectedUv.cols, expectedUv.rows), expectedU[0]), 0) << c.why << " YUV420p U";
        EXPECT_EQ(maxDiff(yuv.plane(2, CV_8UC1, expectedUv.cols, expectedUv.rows), expectedU[1]), 0) << c.why << " YUV420p V";
    }
}

// With 641 luma columns the chroma has 641 / 2 = 320, rounded down. A ratio taken from the two
// widths would put the chroma offset at 100 * 320 / 641 = 49.9 and blend neighbours; the expected
// bytes need exactly 50.
TEST(WarpStage, OddWidthYuv420pCropsChromaAtHalfTheOffsets) {
    const cv::Mat y = noise(641, 480, CV_8UC1, 7), u = noise(320, 240, CV_8UC1, 8), v = noise(320, 240, CV_8UC1, 9);
    ImageManipConfig config;
    config.addCrop(100, 50, 200, 100);
    const Output out = run(config, *frameOf(Type::YUV420p, {y, u, v}));
    EXPECT_EQ(maxDiff(out.plane(0, CV_8UC1, 200, 100), y(cv::Rect(100, 50, 200, 100))), 0);
    EXPECT_EQ(maxDiff(out.plane(1, CV_8UC1, 100, 50), u(cv::Rect(50, 25, 100, 50))), 0);
    EXPECT_EQ(maxDiff(out.plane(2, CV_8UC1, 100, 50), v(cv::Rect(50, 25, 100, 50))), 0);
}

TEST(WarpStage, BackgroundFillsWhatTheSourceDoesNotCover) {
    struct Case {
        Type type;
        std::vector<cv::Mat> planes;
        std::vector<double> border;  // per output plane, the first channel
        const char* why;
    };
    // A crop running past the right edge: the last 10 columns show no source.
    const cv::Mat grey = noise(64, 48, CV_8UC1, 1);
    // One fill colour, (10, 20, 30), gives a first channel that depends on the format. For NV12 it
    // is Y = round(0.257*10 + 0.504*20 + 0.098*30 + 16) = round(31.59) = 32.
    const Case cases[] = {
        {Type::GRAY8, {grey}, {30}, "grey takes the blue value"},
        {Type::RAW16, {noise(64, 48, CV_16UC1, 1)}, {10}, "RAW16 takes the red value"},
        {Type::BGR888i, {noise(64, 48, CV_8UC3, 1)}, {30}, "BGR takes blue first"},
        {Type::NV12, {grey, noise(32, 24, CV_8UC2, 1)}, {32}, "NV12: Y of (10, 20, 30)"},
    };
    for(const auto& c : cases) {
        ImageManipConfig config;
        config.addCrop(44, 0, 30, 20).setBackgroundColor(10, 20, 30);
        const Output out = run(config, *frameOf(c.type, c.planes));
        const cv::Mat first = out.plane(0, c.planes[0].type(), 30, 20);
        cv::Mat channels[3];
        // The crop starts at column 44 of 64, so output columns 0 to 19 show the source and 20 to
        // 29 lie beyond it.
        cv::split(first(cv::Rect(20, 0, 10, 20)), channels);
        EXPECT_EQ(cv::norm(channels[0] - c.border[0], cv::NORM_INF), 0) << c.why;
        EXPECT_EQ(maxDiff(first(cv::Rect(0, 0, 20, 20)), c.planes[0](cv::Rect(44, 0, 20, 20))), 0) << c.why;
        if(c.type == Type::NV12) {
            cv::Mat uvc[2];
            // Chroma of the 30 x 20 crop is 15 x 10. Its source ends at column 32 and the crop
            // starts at 22, so 10 columns are covered and the last 5 are background.
            cv::split(out.plane(1, CV_8UC2, 15, 10)(cv::Rect(10, 0, 5, 10)), uvc);
            // U = round(-0.148*10 - 0.291*20 + 0.439*30 + 128) = 134, V = round(0.439*10 - 0.368*20 - 0.071*30 + 128) = 123.
            EXPECT_EQ(cv::norm(uvc[0] - 134, cv::NORM_INF), 0);
            EXPECT_EQ(cv::norm(uvc[1] - 123, cv::NORM_INF), 0);
        }
    }
}

// f(x, y) in continuous coordinates, sampled at pixel centres.
double ramp(double x, double y) {
    // The slopes differ, so exchanged axes give other values. Over 160 x 120 the ramp stays below
    // 9*160 + 5*120 + 300 = 2340, well inside 16 bits.
    return 9.0 * x + 5.0 * y + 300.0;
}

TEST(WarpStage, ReproducesAnAffineRampAtThePreImageOfEveryPixelCentre) {
    const int w = 160, h = 120;
    cv::Mat source(h, w, CV_16UC1);
    for(int j = 0; j < h; ++j)
        for(int i = 0; i < w; ++i) source.at<std::uint16_t>(j, i) = static_cast<std::uint16_t>(std::lround(ramp(i + 0.5, j + 0.5)));
    struct Case {
        const char* why;
        std::function<void(ImageManipConfig&)> configure;
    };
    const Case cases[] = {
        {"rotation by 30 degrees", [](ImageManipConfig& c) { c.addRotateDeg(30); }},
        {"scale by 0.7", [](ImageManipConfig& c) { c.addScale(0.7f, 0.7f); }},
        {"scale by 1.6 and a shift", [](ImageManipConfig& c) { c.addScale(1.6f, 1.3f).addCrop(7, 5, 100, 80); }},
        {"shear", [](ImageManipConfig& c) { c.addTransformAffine({1, 0.2f, 0.1f, 1}); }},
        {"perspective", [](ImageManipConfig& c) { c.addTransformPerspective({1, 0, 0, 0, 1, 0, 0.0008f, 0.0005f, 1}); }},
    };
    for(const auto& c : cases) {
        ImageManipConfig config;
        c.configure(config);
        zel::impl::ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
        const Output out = run(config, *frameOf(Type::RAW16, {source}), &engine);
        const auto inv = zel::matrix::getMatrixInverse(engine.getMatrix());
        const cv::Mat result = out.plane(0, CV_16UC1, static_cast<int>(out.frame.getWidth()), static_cast<int>(out.frame.getHeight()));
        int checked = 0;
        for(int v = 0; v < result.rows; ++v) {
            for(int u = 0; u < result.cols; ++u) {
                const auto p = zel::impl::mapPoint(inv, {u + 0.5f, v + 0.5f});
                // Points within a pixel of the border are skipped: bilinear sampling there can
                // lack some of its four neighbours, and the ramp would no longer be the right
                // answer.
                if(p[0] < 1.0f || p[1] < 1.0f || p[0] > w - 1.0f || p[1] > h - 1.0f) continue;
                ++checked;
                // Rounding the source to integers costs up to 0.5, which blending does not
                // increase, and rounding the output up to 0.5 more: together the 1.0 allowed.
                ASSERT_NEAR(result.at<std::uint16_t>(v, u), ramp(p[0], p[1]), 1.0) << c.why << " at " << u << "," << v;
            }
        }
        // Without this count a matrix that maps each pixel outside the source would skip every
        // comparison and pass.
        EXPECT_GT(checked, 1000) << c.why;
    }
}

TEST(WarpStage, ChromaStaysRegisteredUnderPerspective) {
    // Luma and chroma carry the same ramp in luma coordinates; chroma sample (k, l) sits at
    // (2k + 1, 2l + 1). After the warp both planes must read the ramp at their own pre-images.
    const int w = 128, h = 96;
    // At most 0.6*128 + 0.9*96 + 20 = 183.2, so the casts to 8 bits never clamp and the ramp stays
    // linear.
    const auto f = [](double x, double y) { return 0.6 * x + 0.9 * y + 20.0; };
    cv::Mat y(h, w, CV_8UC1), uv(h / 2, w / 2, CV_8UC2);
    for(int j = 0; j < h; ++j)
        for(int i = 0; i < w; ++i) y.at<std::uint8_t>(j, i) = cv::saturate_cast<std::uint8_t>(f(i + 0.5, j + 0.5));
    // U carries the ramp and V a constant 128. Chroma sample 0 covers luma pixels 0 and 1, so it
    // takes the ramp at 1, the border between them.
    for(int j = 0; j < h / 2; ++j)
        for(int i = 0; i < w / 2; ++i) uv.at<cv::Vec2b>(j, i) = cv::Vec2b(cv::saturate_cast<std::uint8_t>(f(2 * i + 1, 2 * j + 1)), 128);
    ImageManipConfig config;
    config.addTransformPerspective({1, 0.05f, 0, 0, 1, 0, 0.0015f, 0.001f, 1}).setOutputSize(w, h, ImageManipConfig::ResizeMode::NONE);
    zel::impl::ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    const Output out = run(config, *frameOf(Type::NV12, {y, uv}), &engine);
    const auto inv = zel::matrix::getMatrixInverse(engine.getMatrix());
    const cv::Mat chroma = out.plane(1, CV_8UC2, w / 2, h / 2);
    int checked = 0;
    for(int l = 0; l < h / 2; ++l) {
        for(int k = 0; k < w / 2; ++k) {
            // The chroma centre is mapped in luma coordinates with the luma matrix. In chroma's
            // own half-size coordinates the perspective terms double and the translations halve;
            // an engine that reuses the luma matrix unchanged misses these values.
            const auto p = zel::impl::mapPoint(inv, {2.0f * k + 1.0f, 2.0f * l + 1.0f});
            if(p[0] < 3.0f || p[1] < 3.0f || p[0] > w - 3.0f || p[1] > h - 3.0f) continue;
            ++checked;
            ASSERT_NEAR(chroma.at<cv::Vec2b>(l, k)[0], f(p[0], p[1]), 1.5) << k << "," << l;
        }
    }
    EXPECT_GT(checked, 500);
}

}  // namespace
