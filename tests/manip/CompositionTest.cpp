// Transform composition: the documented examples, fitting modes, crops, and four-point warps
// against cv::getPerspectiveTransform.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/manip/Transform.hpp"

namespace {

using namespace zel::impl;
using zel::ImageManipConfig;
using Type = zel::ImgFrame::Type;

// Checks the geometry derived from a list of operations, without warping a pixel. compose hands a
// copy of the configuration to getFullTransform and gathers the matrix, the source regions, the
// emitted operations and the final size in one Composed. The matrix maps source coordinates to
// output coordinates, while the quads lie in the source, so a crop at x = 270 appears as -270 in
// the matrix and as +270 in its quad. The helpers compare with small tolerances because the values
// are floats.
struct Composed {
    ManipMatrix m;
    Quad corners;
    // An empty operation list leaves one quad, the whole source, and a single crop leaves two. The
    // tests read the last one as the source region of the final window.
    std::vector<Quad> quads;
    std::vector<zel::ManipOp> outputOps;
    // The resolved output size, filled in even when the configuration set none.
    std::uint32_t width, height;
};

// The configuration is taken by value because getFullTransform writes the resolved size into
// config.base; the caller's object stays as it was. GRAY8 on both sides keeps the even-size rule
// for subsampled chroma out of the tests that don't ask for it.
Composed compose(ImageManipConfig config, std::uint32_t w, std::uint32_t h, Type in = Type::GRAY8, Type out = Type::GRAY8) {
    Composed c;
    auto [m, corners, quads] = getFullTransform(config.base, w, h, in, out, c.outputOps);
    c.m = m;
    c.corners = corners;
    c.quads = quads;
    // Has to be read after getFullTransform; before the call a default configuration still holds
    // no output size.
    c.width = config.base.outputWidth;
    c.height = config.base.outputHeight;
    return c;
}

void expectMatrix(const ManipMatrix& m, const ManipMatrix& expected, const std::string& why, float tolerance = 1e-4f) {
    for(int r = 0; r < 3; ++r)
        for(int k = 0; k < 3; ++k) EXPECT_NEAR(m[r][k], expected[r][k], tolerance) << why << " at " << r << "," << k;
}

void expectQuad(const Quad& q, float x0, float y0, float x1, float y1, const std::string& why) {
    // Corners run top left, top right, bottom right, bottom left. A quad with the right corners in
    // another order fails.
    const Quad expected = {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    for(int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q[i][0], expected[i][0], 1e-3f) << why;
        EXPECT_NEAR(q[i][1], expected[i][1], 1e-3f) << why;
    }
}

// std::get throws std::bad_variant_access if the operation is not a Translate, so a wrong kind
// fails the test rather than being misread.
const zel::Translate& translateOf(const zel::ManipOp& op) {
    return std::get<zel::Translate>(op.op);
}

TEST(Composition, DocumentedExamples) {
    auto identity = compose(ImageManipConfig(), 640, 480);
    expectMatrix(identity.m, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, "empty list");
    EXPECT_EQ(identity.width, 640u);
    EXPECT_EQ(identity.height, 480u);
    ASSERT_EQ(identity.outputOps.size(), 1u);
    EXPECT_EQ(translateOf(identity.outputOps[0]).offsetX, 0.0f);
    ASSERT_EQ(identity.quads.size(), 1u);
    expectQuad(identity.quads[0], 0, 0, 640, 480, "whole source");

    // With no size requested the output is capped at 4000 x 3000 and centred on the source: (4000
    // - 5000) / 2 = -500 and (3000 - 4000) / 2 = -500.
    auto capped = compose(ImageManipConfig(), 5000, 4000);
    EXPECT_EQ(capped.width, 4000u);
    EXPECT_EQ(capped.height, 3000u);
    EXPECT_EQ(translateOf(capped.outputOps.back()).offsetX, -500.0f);
    EXPECT_EQ(translateOf(capped.outputOps.back()).offsetY, -500.0f);
    expectQuad(capped.quads[0], 500, 500, 4500, 3500, "middle 4000 x 3000");

    ImageManipConfig crop;
    // The last two arguments are the normalized and centre flags. Centred, the window starts at
    // (640 - 100) / 2 = 270 and (480 - 100) / 2 = 190.
    crop.base.operations.push_back({zel::Crop(100, 100, false, true)});
    auto cropped = compose(crop, 640, 480);
    expectMatrix(cropped.m, {{{1, 0, -270}, {0, 1, -190}, {0, 0, 1}}}, "centred crop");
    EXPECT_EQ(cropped.width, 100u);
    EXPECT_EQ(translateOf(cropped.outputOps.back()).offsetX, 0.0f);
    ASSERT_EQ(cropped.quads.size(), 2u);
    for(const auto& q : cropped.quads) expectQuad(q, 270, 190, 370, 290, "crop window in the source");

    ImageManipConfig flip;
    flip.addFlipHorizontal();
    auto flipped = compose(flip, 640, 480);
    expectMatrix(flipped.m, {{{-1, 0, 640}, {0, 1, 0}, {0, 0, 1}}}, "x maps to 640 - x");
    ImageManipConfig flipOrigin;
    // Flipping about the origin sends x to -x, so the picture lies between -640 and 0. Centring
    // the output adds 640, which ends in the same matrix as the centred flip.
    flipOrigin.base.operations.push_back({zel::Flip(zel::Flip::Direction::HORIZONTAL, false)});
    expectMatrix(compose(flipOrigin, 640, 480).m, {{{-1, 0, 640}, {0, 1, 0}, {0, 0, 1}}}, "flip about the origin, centred back");
}

TEST(Composition, FittingModes) {
    struct Case {
        const char* why;
        ImageManipConfig::ResizeMode mode;
        std::uint32_t inW, inH, outW, outH;
        float sx, sy, tx, ty;
    };
    // Letterbox takes the smaller ratio: min(300 / 600, 300 / 300) = 0.5 makes the picture 150
    // high and leaves bars of (300 - 150) / 2 = 75. Centre crop takes the larger, 1, and shifts by
    // (300 - 600) / 2 = -150. Stretch scales each axis by itself.
    const Case cases[] = {
        {"stretch 600x600 to 300x200", ImageManipConfig::ResizeMode::STRETCH, 600, 600, 300, 200, 0.5f, 1.0f / 3.0f, 0, 0},
        {"letterbox 600x300 to 300x300", ImageManipConfig::ResizeMode::LETTERBOX, 600, 300, 300, 300, 0.5f, 0.5f, 0, 75},
        {"centre crop 600x300 to 300x300", ImageManipConfig::ResizeMode::CENTER_CROP, 600, 300, 300, 300, 1, 1, -150, 0},
        {"letterbox without output size scales by 1", ImageManipConfig::ResizeMode::LETTERBOX, 600, 300, 0, 0, 1, 1, 0, 0},
    };
    for(const auto& c : cases) {
        ImageManipConfig config;
        config.setOutputSize(c.outW, c.outH, c.mode);
        auto r = compose(config, c.inW, c.inH);
        expectMatrix(r.m, {{{c.sx, 0, c.tx}, {0, c.sy, c.ty}, {0, 0, 1}}}, c.why);
        // ASSERT guards the two indexed reads below. Even the case that scales by 1 has to emit
        // its resize.
        ASSERT_EQ(r.outputOps.size(), 2u) << c.why;
        EXPECT_EQ(r.outputOps[0].op.index(), 2u) << c.why << ": the resize, then the translation";
        EXPECT_EQ(r.outputOps[1].op.index(), 0u) << c.why;
    }
}

TEST(Composition, CropsAndTheirFaults) {
    struct Case {
        const char* why;
        zel::Crop crop;
        std::uint32_t width, height;
    };
    // A missing height follows the source's shape: 100 * 480 / 640 = 75. With both missing and no
    // centring, the window reaches from the origin to the far corner.
    const Case cases[] = {
        {"normalized half", zel::Crop(0.5f, 0.5f, true, false), 320, 240},
        {"height from the aspect ratio", zel::Crop(100, 0, false, false), 100, 75},
        {"both missing: to the far corner", zel::Crop(0, 0, false, false), 640, 480},
    };
    for(const auto& c : cases) {
        ImageManipConfig config;
        config.base.operations.push_back({c.crop});
        auto r = compose(config, 640, 480);
        EXPECT_EQ(r.width, c.width) << c.why;
        EXPECT_EQ(r.height, c.height) << c.why;
    }
    ImageManipConfig bad;
    // The same 0.5 x 0.5 that passes as a normalized crop above is refused when it is meant in
    // pixels.
    bad.base.operations.push_back({zel::Crop(0.5f, 0.5f, false, false)});
    EXPECT_THROW(compose(bad, 640, 480), std::runtime_error);
    ImageManipConfig badRotated;
    badRotated.base.operations.push_back({zel::CropRotated(-5, 10, 0, true)});
    try {
        compose(badRotated, 640, 480);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CropRotated width and height must be positive");
    }
    ImageManipConfig fit;
    // FIT with neither a resize size nor an output size has nothing to fit into and throws,
    // whereas setOutputSize(0, 0, LETTERBOX) above settles for a scale of 1.
    fit.base.operations.push_back({zel::Resize(0, 0, false, zel::Resize::Mode::FIT)});
    try {
        compose(fit, 640, 480);
        FAIL();
    } catch(const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Neither output size nor resize dimensions are set");
    }

    ImageManipConfig rotated;
    // The output keeps the rectangle's own size of 200 x 100. In the source the quarter turn swaps
    // the sides, so the region spans 320 - 50 to 320 + 50 and 240 - 100 to 240 + 100.
    rotated.addCropRotatedRect(zel::RotatedRect(zel::Point2f(320, 240), zel::Size2f(200, 100), 90), false);
    auto r = compose(rotated, 640, 480);
    EXPECT_EQ(r.width, 200u);
    EXPECT_EQ(r.height, 100u);
    // The window's source region is the rotated rectangle: 100 wide, 200 high, centred on (320, 240).
    const auto& q = r.quads.back();
    // Only the bounding box is checked, so the test does not depend on which corner comes first
    // after the turn.
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for(const auto& p : q) {
        minX = std::min(minX, p[0]);
        maxX = std::max(maxX, p[0]);
        minY = std::min(minY, p[1]);
        maxY = std::max(maxY, p[1]);
    }
    EXPECT_NEAR(minX, 270, 1e-2f);
    EXPECT_NEAR(maxX, 370, 1e-2f);
    EXPECT_NEAR(minY, 140, 1e-2f);
    EXPECT_NEAR(maxY, 340, 1e-2f);
}

TEST(Composition, EvenSizesForChromaSubsampledFrames) {
    ImageManipConfig config;
    // NV12 shares one chroma sample between two columns and two rows, so odd sides round down: 641
    // to 640 and 479 to 478. The window is not centred and starts at 0, which makes its largest x
    // equal to its width.
    config.base.operations.push_back({zel::Crop(641, 479, false, false)});
    auto r = compose(config, 1000, 1000, Type::GRAY8, Type::NV12);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 478u);
    float maxX = 0;
    for(const auto& p : r.quads.back()) maxX = std::max(maxX, p[0]);
    EXPECT_NEAR(maxX, 640, 1e-3f) << "the last source region uses the even width";
}

TEST(Composition, FourPointsAgainstOpenCv) {
    // The source points form no parallelogram, so the matrix needs a true perspective row and an
    // affine shortcut would fail.
    const std::array<zel::Point2f, 4> src = {zel::Point2f(10, 20), zel::Point2f(600, 30), zel::Point2f(620, 460), zel::Point2f(5, 470)};
    const std::array<zel::Point2f, 4> dst = {zel::Point2f(0, 0), zel::Point2f(400, 0), zel::Point2f(400, 300), zel::Point2f(0, 300)};
    ImageManipConfig config;
    config.addTransformFourPoints(src, dst, false);
    // Also resets the output size, so the 400 x 300 expected below comes from the extent of the
    // destination points.
    config.setOutputCenter(false);
    auto r = compose(config, 640, 480);
    std::vector<cv::Point2f> s, d;
    for(int i = 0; i < 4; ++i) {
        s.emplace_back(src[i].x, src[i].y);
        d.emplace_back(dst[i].x, dst[i].y);
    }
    const cv::Mat h = cv::getPerspectiveTransform(s, d);
    // The tolerance grows with the entry: 1e-5 for values up to 1, and 5e-4 for a value of 50.
    // OpenCV scales its matrix so that the last entry is 1, and the engine's has to be scaled the
    // same way to match.
    for(int row = 0; row < 3; ++row)
        for(int k = 0; k < 3; ++k) EXPECT_NEAR(r.m[row][k], h.at<double>(row, k), 1e-5 * std::max(1.0, std::fabs(h.at<double>(row, k))));
    EXPECT_EQ(r.width, 400u);
    EXPECT_EQ(r.height, 300u);
    for(int i = 0; i < 4; ++i) {
        EXPECT_NEAR(r.quads.front()[i][0], src[i].x, 1e-3f) << "the source quadrilateral is recorded";
        EXPECT_NEAR(r.quads.front()[i][1], src[i].y, 1e-3f);
    }
}

}  // namespace
