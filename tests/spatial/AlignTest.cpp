// Alignment against forward reprojection: a synthetic depth image is back-projected with the input
// intrinsics, moved by the pair's rotation and translation, projected with cv::projectPoints and
// z-buffered; ImageAlign and Align must agree with it within one pixel for fronto-parallel planes
// seen across a horizontal baseline. Image frames of every supported type are checked against the
// same reprojection of a textured plane, masks and detections are carried there and back, and the
// specified limits (co-located cameras, a vertical baseline) are tested as such, and so is where the
// Align node runs on each platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "pipeline/node/host/align/AlignSessions.hpp"
#include "pipeline/node/host/align/RectifiedBounds.hpp"
#include "support/Emulator.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/node/Align.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"

namespace {

using zel::ImgFrame;

constexpr int Width = 640;
constexpr int Height = 400;
constexpr float Focal = 400.0f;

spdlog::logger& quietLogger() {
    static spdlog::logger logger("align-test", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

// A camera of the pair: the target sits at the origin of the reference camera CAM_A, the input at
// `offsetMm` from it (points of the input camera move into the target's by + offset).
zel::ImgTransformation camera(cv::Vec3f offsetMm) {
    zel::ImgTransformation t;
    t.setSourceSize(Width, Height).setSize(Width, Height);
    t.setIntrinsicMatrix({{{Focal, 0.0f, Width / 2.0f}, {0.0f, Focal, Height / 2.0f}, {0.0f, 0.0f, 1.0f}}});
    zel::Extrinsics e({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, zel::Point3f(offsetMm[0] / 10.0f, offsetMm[1] / 10.0f, offsetMm[2] / 10.0f), zel::CameraBoardSocket::CAM_A,
                      zel::LengthUnit::CENTIMETER);
    t.setExtrinsics(e);
    return t;
}

std::shared_ptr<ImgFrame> frameOf(const cv::Mat& pixels, ImgFrame::Type type, const zel::ImgTransformation& t, std::uint32_t instance) {
    auto frame = std::make_shared<ImgFrame>();
    if(type == ImgFrame::Type::RAW16 || type == ImgFrame::Type::GRAY8 || type == ImgFrame::Type::RAW8) {
        std::vector<std::uint8_t> bytes(pixels.total() * pixels.elemSize());
        std::memcpy(bytes.data(), pixels.data, bytes.size());
        frame->setData(std::move(bytes));
        frame->setType(type).setSize(pixels.cols, pixels.rows).setStride(static_cast<std::uint32_t>(pixels.cols * pixels.elemSize()));
    } else {
        frame->setCvFrame(pixels, type);
    }
    frame->transformation = t;
    frame->setInstanceNum(instance);
    return frame;
}

// Two fronto-parallel patches: one at 1000 mm, a nearer one at 700 mm partly in front of it.
cv::Mat depthScene() {
    cv::Mat depth(Height, Width, CV_16UC1, cv::Scalar(0));
    depth(cv::Rect(150, 80, 300, 220)).setTo(1000);
    depth(cv::Rect(380, 150, 120, 100)).setTo(700);
    return depth;
}

// The oracle: every depth pixel back-projected, moved by `offsetMm`, projected by cv::projectPoints
// and z-buffered (the nearer point wins).
cv::Mat forwardReprojection(const cv::Mat& depth, cv::Vec3f offsetMm) {
    std::vector<cv::Point3f> points;
    std::vector<std::uint16_t> values;
    for(int y = 0; y < depth.rows; ++y) {
        for(int x = 0; x < depth.cols; ++x) {
            const auto d = depth.at<std::uint16_t>(y, x);
            if(d == 0) continue;
            const float z = d;
            points.emplace_back((x - Width / 2.0f) * z / Focal + offsetMm[0], (y - Height / 2.0f) * z / Focal + offsetMm[1], z + offsetMm[2]);
            values.push_back(d);
        }
    }
    const cv::Matx33d k(Focal, 0, Width / 2.0, 0, Focal, Height / 2.0, 0, 0, 1);
    std::vector<cv::Point2f> projected;
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, cv::noArray(), projected);
    cv::Mat out(Height, Width, CV_16UC1, cv::Scalar(0));
    for(std::size_t i = 0; i < projected.size(); ++i) {
        const int x = cvRound(projected[i].x);
        const int y = cvRound(projected[i].y);
        if(x < 0 || y < 0 || x >= Width || y >= Height) continue;
        auto& cell = out.at<std::uint16_t>(y, x);
        if(cell == 0 || values[i] < cell) cell = values[i];
    }
    return out;
}

// Every non-zero pixel of each image has its value within one pixel in the other (edges may move by
// one pixel in either direction).
void expectWithinOnePixel(const cv::Mat& actual, const cv::Mat& expected) {
    int misses = 0;
    const auto near = [](const cv::Mat& image, int x, int y, std::uint16_t v) {
        for(int dy = -1; dy <= 1; ++dy)
            for(int dx = -1; dx <= 1; ++dx) {
                const int xx = x + dx;
                const int yy = y + dy;
                if(xx >= 0 && yy >= 0 && xx < image.cols && yy < image.rows && image.at<std::uint16_t>(yy, xx) == v) return true;
            }
        return false;
    };
    int nonZero = 0;
    for(int y = 0; y < expected.rows; ++y) {
        for(int x = 0; x < expected.cols; ++x) {
            const auto e = expected.at<std::uint16_t>(y, x);
            const auto a = actual.at<std::uint16_t>(y, x);
            if(e != 0) ++nonZero;
            if(e != 0 && !near(actual, x, y, e)) ++misses;
            if(a != 0 && !near(expected, x, y, a)) ++misses;
        }
    }
    EXPECT_GT(nonZero, 1000);
    EXPECT_EQ(misses, 0);
}

cv::Mat depthOf(ImgFrame& frame) {
    return cv::Mat(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), CV_16UC1, frame.getData().data(), frame.getStride()).clone();
}

const cv::Vec3f Baseline(75.0f, 0.0f, 0.0f);

TEST(Alignment, DepthMatchesForwardReprojection) {
    const cv::Mat depth = depthScene();
    const cv::Mat expected = forwardReprojection(depth, Baseline);
    const auto target = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);

    zel::align::ImageAlignSession imageAlign;
    auto input = frameOf(depth, ImgFrame::Type::RAW16, camera(Baseline), 2);
    input->setSequenceNum(7);
    auto aligned = imageAlign.process(*input, *target, 0, 0, 0, quietLogger());
    ASSERT_TRUE(aligned);
    SCOPED_TRACE("ImageAlign");
    expectWithinOnePixel(depthOf(*aligned), expected);
    EXPECT_EQ(aligned->getSequenceNum(), 7);
    EXPECT_EQ(aligned->getInstanceNum(), 0u) << "the target's camera";
    EXPECT_NEAR(imageAlign.maps().tx(), 75.0f, 1e-3f);

    zel::align::AlignSession align;
    auto result = std::dynamic_pointer_cast<ImgFrame>(align.process(input, target, 0, zel::Interpolation::AUTO, quietLogger()));
    ASSERT_TRUE(result);
    SCOPED_TRACE("Align");
    expectWithinOnePixel(depthOf(*result), expected);
}

// A textured plane, as the input camera sees it and as the target camera must (moved by the plane's
// disparity at 1000 mm, 30 columns to the right), compared inside the borders the move uncovers.
cv::Mat texturedPlane() {
    cv::Mat grey(Height, Width, CV_8UC1);
    for(int y = 0; y < Height; ++y)
        for(int x = 0; x < Width; ++x) grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 / 5 + (y / 8) * 40) % 256);
    return grey;
}

cv::Mat texturedPlaneSeenFromTarget() {
    const cv::Mat grey = texturedPlane();
    cv::Mat expected(Height, Width, CV_8UC1, cv::Scalar(0));
    grey(cv::Rect(0, 0, Width - 30, Height)).copyTo(expected(cv::Rect(30, 0, Width - 30, Height)));
    return expected;
}

const cv::Rect PlaneInside(40, 10, Width - 80, Height - 20);

// The largest difference inside the plane between an aligned frame (grey or colour) and the oracle.
double worstDifference(ImgFrame& output) {
    cv::Mat result = output.getCvFrame();
    if(result.channels() == 3) cv::cvtColor(result, result, cv::COLOR_BGR2GRAY);
    cv::Mat difference;
    cv::absdiff(result(PlaneInside), texturedPlaneSeenFromTarget()(PlaneInside), difference);
    double worst = 0;
    cv::minMaxLoc(difference, nullptr, &worst);
    return worst;
}

// A textured plane at 1000 mm and the static depth plane set there: every supported type moves by
// the plane's disparity, 400 * 75 / 1000 = 30 columns to the right.
TEST(Alignment, EveryFrameTypeFollowsAStaticPlane) {
    const cv::Mat grey = texturedPlane();
    const cv::Mat expected = texturedPlaneSeenFromTarget();
    const cv::Rect inside = PlaneInside;
    const auto target = frameOf(grey, ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);

    struct Case {
        ImgFrame::Type type;
        bool imageAlign;  // ImageAlign supports a subset
        int tolerance;    // 4:2:0 and colour types go through BGR and back
    };
    const std::vector<Case> cases = {
        {ImgFrame::Type::GRAY8, true, 0},   {ImgFrame::Type::RAW8, true, 0},    {ImgFrame::Type::NV12, true, 2},
        {ImgFrame::Type::YUV420p, true, 2}, {ImgFrame::Type::NV21, false, 2},   {ImgFrame::Type::BGR888i, false, 0},
        {ImgFrame::Type::RGB888i, false, 0}, {ImgFrame::Type::BGR888p, false, 0}, {ImgFrame::Type::RGB888p, false, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        cv::Mat source = grey;
        if(c.type != ImgFrame::Type::GRAY8 && c.type != ImgFrame::Type::RAW8) cv::cvtColor(grey, source, cv::COLOR_GRAY2BGR);
        auto input = frameOf(source, c.type, camera(Baseline), 2);
        std::vector<std::shared_ptr<ImgFrame>> outputs;
        if(c.imageAlign) {
            zel::align::ImageAlignSession session;
            outputs.push_back(session.process(*input, *target, 1000, 0, 0, quietLogger()));
        }
        zel::align::AlignSession session;
        outputs.push_back(std::dynamic_pointer_cast<ImgFrame>(session.process(input, target, 1000, zel::Interpolation::AUTO, quietLogger())));
        for(const auto& output : outputs) {
            ASSERT_TRUE(output);
            EXPECT_EQ(output->getType(), c.type);
            cv::Mat result = output->getCvFrame();
            if(result.channels() == 3) cv::cvtColor(result, result, cv::COLOR_BGR2GRAY);
            cv::Mat difference;
            cv::absdiff(result(inside), expected(inside), difference);
            double worst = 0;
            cv::minMaxLoc(difference, nullptr, &worst);
            EXPECT_LE(worst, c.tolerance);
        }
    }
}

// NV21 keeps its own chroma order: a coloured plane comes back in its colours, not with U and V swapped.
TEST(Alignment, Nv21KeepsItsChromaOrder) {
    cv::Mat bgr(Height, Width, CV_8UC3, cv::Scalar(200, 60, 30));
    const auto target = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);
    for(const auto type : {ImgFrame::Type::NV12, ImgFrame::Type::NV21}) {
        auto input = frameOf(bgr, type, camera(Baseline), 2);
        zel::align::AlignSession session;
        auto output = std::dynamic_pointer_cast<ImgFrame>(session.process(input, target, 1000, zel::Interpolation::AUTO, quietLogger()));
        ASSERT_TRUE(output);
        const cv::Vec3b centre = output->getCvFrame().at<cv::Vec3b>(Height / 2, Width / 2);
        for(int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], bgr.at<cv::Vec3b>(0, 0)[c], 6) << "type " << static_cast<int>(type) << " channel " << c;
    }
}

TEST(Alignment, SpecifiedLimits) {
    const cv::Mat depth = depthScene();
    const auto target = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);

    // Co-located cameras: OpenCV's stereo rectification refuses them, so ImageAlign cannot build its
    // maps; Align treats them as a pure rotation (here none) and returns the frame unchanged.
    auto colocated = frameOf(depth, ImgFrame::Type::RAW16, camera({0, 0, 0}), 2);
    zel::align::ImageAlignSession imageAlign;
    EXPECT_THROW(imageAlign.process(*colocated, *target, 0, 0, 0, quietLogger()), std::runtime_error);
    zel::align::AlignSession align;
    auto same = std::dynamic_pointer_cast<ImgFrame>(align.process(colocated, target, 0, zel::Interpolation::AUTO, quietLogger()));
    ASSERT_TRUE(same);
    EXPECT_TRUE(align.maps().noTranslation);
    cv::Mat difference;
    cv::absdiff(depthOf(*same), depth, difference);
    EXPECT_EQ(cv::countNonZero(difference), 0);

    // A vertical baseline is laid on the rectified y axis: no horizontal parallax is left to shift.
    auto vertical = frameOf(depth, ImgFrame::Type::RAW16, camera({0, 75, 0}), 2);
    zel::align::ImageAlignSession verticalAlign;
    ASSERT_TRUE(verticalAlign.process(*vertical, *target, 0, 0, 0, quietLogger()));
    EXPECT_NEAR(verticalAlign.maps().tx(), 0.0f, 1e-3f);

    // Frames ImageAlign drops: its own camera, and a type without a path.
    auto itself = frameOf(depth, ImgFrame::Type::RAW16, camera(Baseline), 0);
    EXPECT_EQ(imageAlign.process(*itself, *target, 0, 0, 0, quietLogger()), nullptr);
    cv::Mat bgr;
    cv::cvtColor(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(9)), bgr, cv::COLOR_GRAY2BGR);
    auto colour = frameOf(bgr, ImgFrame::Type::BGR888i, camera(Baseline), 2);
    EXPECT_EQ(imageAlign.process(*colour, *target, 0, 0, 0, quietLogger()), nullptr);

    // Align refuses point clouds and messages without transformation, and an interpolation out of range.
    EXPECT_THROW(zel::align::AlignSession::checkInput(nullptr), std::runtime_error);
    auto bare = std::make_shared<zel::ImgDetections>();
    zel::align::AlignSession other;
    EXPECT_THROW(other.process(bare, target, 0, zel::Interpolation::AUTO, quietLogger()), std::runtime_error);
    auto node = std::make_shared<zel::node::Align>();
    EXPECT_THROW(node->setInterpolation(static_cast<zel::Interpolation>(3)), std::invalid_argument);
    EXPECT_NO_THROW(node->setInterpolation(zel::Interpolation::AUTO));
}

// Sizes an alignment cannot warp into are refused in words that name them, before any map is made:
// an ImageAlign output size with a negative side (-1 is no "automatic" here, 0 is), a side beyond
// 16384, and an Align target whose transformation states such a size. Sizes inside the bounds align.
TEST(Alignment, SizesBeyondWhatCanBeWarpedAreRefusedNamingThem) {
    const cv::Mat depth = depthScene();
    const auto input = frameOf(depth, ImgFrame::Type::RAW16, camera(Baseline), 2);
    const auto target = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);
    struct Case {
        int width;
        int height;
        const char* named;  // empty: the size aligns
        const char* why;
    };
    const Case cases[] = {
        {-1, -1, "ImageAlign output size -1x-1 is not usable", "-1 is not the automatic size"},
        {-5, 100, "ImageAlign output size -5x100 is not usable", "one negative side"},
        {16385, 4, "An image of 16385x4 pixels cannot be aligned", "a side beyond 16384"},
        {1, 1, "", "the smallest picture"},
        {641, 401, "", "odd sides"},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        zel::align::ImageAlignSession session;
        if(*c.named == '\0') {
            const auto aligned = session.process(*input, *target, 0, c.width, c.height, quietLogger());
            ASSERT_TRUE(aligned);
            EXPECT_EQ(aligned->getWidth(), static_cast<std::uint32_t>(c.width));
            EXPECT_EQ(aligned->getHeight(), static_cast<std::uint32_t>(c.height));
            continue;
        }
        try {
            session.process(*input, *target, 0, c.width, c.height, quietLogger());
            ADD_FAILURE() << "aligned to " << c.width << "x" << c.height;
        } catch(const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }

    // Align's target size comes from the message it aligns to.
    auto wide = camera({0, 0, 0});
    wide.setSize(20000, 10);
    const auto wideTarget = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, wide, 0);
    zel::align::AlignSession align;
    try {
        align.process(input, wideTarget, 0, zel::Interpolation::AUTO, quietLogger());
        ADD_FAILURE() << "aligned to a 20000 x 10 target";
    } catch(const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("An image of 20000x10 pixels cannot be aligned"), std::string::npos) << e.what();
    }
}

TEST(Alignment, DepthShiftTableIsKeptWhileTheGeometryStays) {
    zel::align::DepthShifter shifter;
    cv::Mat in(4, 100, CV_16UC1, cv::Scalar(0));
    in.at<std::uint16_t>(1, 10) = 1000;
    cv::Mat out(in.size(), CV_16UC1);
    // tx 75 mm and fx 800 px: 1000 mm moves 60 columns and fills the next one too.
    shifter.shift(in, out, 800.0f, 75.0f);
    EXPECT_EQ(out.at<std::uint16_t>(1, 70), 1000);
    EXPECT_EQ(out.at<std::uint16_t>(1, 71), 1000);
    EXPECT_EQ(cv::countNonZero(out), 2);
    shifter.shift(in, out, 800.0f, 75.0f);
    EXPECT_EQ(shifter.tableBuilds(), 1);
    // Moving left past the first column: the hole-closing write still lands on column 0.
    in.setTo(0);
    in.at<std::uint16_t>(2, 59) = 1000;
    shifter.shift(in, out, 800.0f, -75.0f);
    EXPECT_EQ(shifter.tableBuilds(), 2);
    EXPECT_EQ(out.at<std::uint16_t>(2, 0), 0) << "x2 = -1 is dropped, x2 - 1 too";
    in.at<std::uint16_t>(2, 59) = 0;
    in.at<std::uint16_t>(2, 60) = 1000;
    shifter.shift(in, out, 800.0f, 75.0f * -1.0f);
    EXPECT_EQ(out.at<std::uint16_t>(2, 0), 1000);
}

// ImageAlign warps nearest-neighbour types through whole-pixel maps, and gathers and shifts depth in
// one pass; both must give exactly what cv::remap through the float maps gives (with the depth shift
// between the two remaps). The cameras are offset in x and y so the maps are not plain translations.
TEST(Alignment, WholePixelWarpsEqualRemapThroughTheFloatMaps) {
    struct Case {
        const char* name;
        ImgFrame::Type type;
        cv::Vec3f offset;
    };
    const Case cases[] = {
        {"depth moving right to left", ImgFrame::Type::RAW16, {75.0f, 6.0f, 0.0f}},
        {"depth moving left to right", ImgFrame::Type::RAW16, {-75.0f, -6.0f, 0.0f}},
        {"grey", ImgFrame::Type::GRAY8, {75.0f, 6.0f, 0.0f}},
    };
    cv::RNG rng(7);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool depth = c.type == ImgFrame::Type::RAW16;
        cv::Mat pixels(Height, Width, depth ? CV_16UC1 : CV_8UC1);
        if(depth) {
            rng.fill(pixels, cv::RNG::UNIFORM, 300, 5000);
            // Holes, which the shift skips.
            for(int i = 0; i < 2000; ++i) pixels.at<std::uint16_t>(rng.uniform(0, Height), rng.uniform(0, Width)) = 0;
        } else {
            rng.fill(pixels, cv::RNG::UNIFORM, 0, 256);
        }
        auto input = frameOf(pixels, c.type, camera(c.offset), 2);
        auto target = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0);
        zel::align::ImageAlignSession session;
        const auto aligned = session.process(*input, *target, 0, 0, 0, quietLogger());
        ASSERT_TRUE(aligned);
        const auto& maps = session.maps();
        cv::Mat canvas, expected;
        cv::remap(pixels, canvas, maps.stage1MapX(), maps.stage1MapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        if(depth) {
            cv::Mat shifted(canvas.size(), CV_16UC1);
            zel::align::DepthShifter shifter;
            shifter.shift(canvas, shifted, maps.fx(), maps.tx());
            canvas = shifted;
        }
        cv::remap(canvas, expected, maps.stage2MapX(), maps.stage2MapY(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
        const cv::Mat actual(Height, Width, pixels.type(), aligned->getData().data(), aligned->getStride());
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
        EXPECT_GT(cv::countNonZero(actual), Width * Height / 2);
        // A second frame reuses the buffers and gives the same picture.
        const auto again = session.process(*input, *target, 0, 0, 0, quietLogger());
        EXPECT_EQ(again->getData().size(), aligned->getData().size());
        EXPECT_TRUE(std::equal(again->getData().begin(), again->getData().end(), aligned->getData().begin()));
    }
}

TEST(Alignment, DetectionsAndMasksThereAndBack) {
    const auto inputCamera = camera(Baseline);
    const auto targetCamera = camera({0, 0, 0});
    auto detections = std::make_shared<zel::ImgDetections>();
    detections->detections = {zel::ImgDetection(zel::RotatedRect(zel::Point2f(300, 180), zel::Size2f(80, 60), 0.0f), 0.8f, 1)};
    std::vector<std::uint8_t> mask(Width * Height, 255);
    for(int y = 150; y < 210; ++y)
        for(int x = 260; x < 340; ++x) mask[y * Width + x] = 0;
    detections->setSegmentationMask(mask, Width, Height);
    detections->transformation = inputCamera;
    const auto toTarget = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, targetCamera, 0);
    const auto toInput = frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, inputCamera, 2);

    zel::align::AlignSession there;
    auto moved = std::dynamic_pointer_cast<zel::ImgDetections>(there.process(detections, toTarget, 0, zel::Interpolation::AUTO, quietLogger()));
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->transformation.has_value());
    EXPECT_EQ(moved->getSegmentationMaskWidth(), static_cast<std::size_t>(Width));
    zel::align::AlignSession back;
    auto returned = std::dynamic_pointer_cast<zel::ImgDetections>(back.process(moved, toInput, 0, zel::Interpolation::AUTO, quietLogger()));
    ASSERT_TRUE(returned);
    ASSERT_EQ(returned->detections.size(), 1u);
    const auto box = returned->detections[0].getBoundingBox();
    EXPECT_NEAR(box.center.x, 300.0f, 1.0f);
    EXPECT_NEAR(box.center.y, 180.0f, 1.0f);
    EXPECT_NEAR(box.size.width, 80.0f, 1.0f);
    const auto data = returned->getData();
    ASSERT_EQ(data.size(), mask.size());
    int inside = 0;
    for(int y = 152; y < 208; ++y)
        for(int x = 262; x < 338; ++x) inside += data[y * Width + x] == 0 ? 1 : 0;
    EXPECT_EQ(inside, 56 * 76) << "the mask's interior comes back";
    EXPECT_EQ(data[10 * Width + 10], 255) << "outside stays background";

    // A mask alone, with its border naming no detection.
    auto segmentation = std::make_shared<zel::SegmentationMask>();
    segmentation->setMask(mask, Width, Height);
    segmentation->setTransformation(inputCamera);
    zel::align::AlignSession maskSession;
    auto alignedMask = std::dynamic_pointer_cast<zel::SegmentationMask>(maskSession.process(segmentation, toTarget, 0, zel::Interpolation::AUTO, quietLogger()));
    ASSERT_TRUE(alignedMask);
    EXPECT_EQ(alignedMask->getFrame().getWidth(), static_cast<std::uint32_t>(Width));
}

template <typename T>
std::shared_ptr<T> next(const std::shared_ptr<zel::MessageQueue>& queue) {
    bool timedOut = false;
    auto message = queue->get<T>(zel::test::patience(), timedOut);
    if(!message) throw std::runtime_error(timedOut ? "nothing arrived before the deadline" : "a message of another type arrived");
    return message;
}

// Both nodes on the host and on the emulated device: the aligned depth of the fixture's patches
// against forward reprojection.
struct NodeCase {
    const char* name;
    bool onHost;
    bool imageAlign;
};

class AlignmentNodes : public ::testing::TestWithParam<NodeCase> {};

// One node of the case's kind and placement, its queues, and the emulated device it may run on.
struct NodeUnderTest {
    std::unique_ptr<zel::test::Emulator> emulator;
    std::shared_ptr<zel::Pipeline> pipeline;
    std::shared_ptr<zel::InputQueue> input;
    std::shared_ptr<zel::InputQueue> alignTo;
    std::shared_ptr<zel::MessageQueue> out;
    std::shared_ptr<zel::MessageQueue> passthrough;

    NodeUnderTest(const NodeCase& c, std::uint16_t staticDepthPlane) {
        if(c.onHost) {
            pipeline = std::make_shared<zel::Pipeline>(false);
        } else {
            zel::test::EmulatorOptions options;
            // Align runs on the host on QEL2 devices; QEL4 keeps it on the device.
            options.description = {{"platform", "QEL4"}};
            emulator = std::make_unique<zel::test::Emulator>(options);
            pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator->deviceInfo()));
        }
        if(c.imageAlign) {
            auto node = pipeline->create<zel::node::ImageAlign>();
            node->setRunOnHost(c.onHost);
            node->initialConfig->staticDepthPlane = staticDepthPlane;
            input = node->input.createInputQueue();
            alignTo = node->inputAlignTo.createInputQueue();
            out = node->outputAligned.createOutputQueue(8, false);
            passthrough = node->passthroughInput.createOutputQueue(8, false);
        } else {
            auto node = pipeline->create<zel::node::Align>();
            node->setRunOnHost(c.onHost);
            node->initialConfig->staticDepthPlane = staticDepthPlane;
            input = node->input.createInputQueue();
            alignTo = node->inputAlignTo.createInputQueue();
            out = node->outputAligned.createOutputQueue(8, false);
            passthrough = node->passthroughInput.createOutputQueue(8, false);
        }
    }
};

TEST_P(AlignmentNodes, DepthMatchesForwardReprojection) {
    NodeUnderTest n(GetParam(), 0);
    auto& pipeline = n.pipeline;
    auto& input = n.input;
    auto& alignTo = n.alignTo;
    auto& out = n.out;
    auto& passthrough = n.passthrough;
    pipeline->start();

    const cv::Mat depth = depthScene();
    alignTo->send(frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0));
    auto frame = frameOf(depth, ImgFrame::Type::RAW16, camera(Baseline), 2);
    frame->setSequenceNum(42);
    input->send(frame);
    auto aligned = next<ImgFrame>(out);
    EXPECT_EQ(aligned->getSequenceNum(), 42);
    EXPECT_EQ(aligned->getType(), ImgFrame::Type::RAW16);
    ASSERT_EQ(aligned->getWidth(), static_cast<std::uint32_t>(Width));
    expectWithinOnePixel(depthOf(*aligned), forwardReprojection(depth, Baseline));
    EXPECT_EQ(next<ImgFrame>(passthrough)->getSequenceNum(), 42);
    pipeline->stop();
}

// The nodes with a static depth plane at 1000 mm: frames of each type they take come out in that
// type, moved by the plane's disparity, on the host and on the emulated device alike.
TEST_P(AlignmentNodes, FramesOfEachTypeFollowAStaticPlane) {
    const auto& c = GetParam();
    NodeUnderTest n(c, 1000);
    n.pipeline->start();
    const cv::Mat grey = texturedPlane();
    n.alignTo->send(frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0));
    struct Case {
        ImgFrame::Type type;
        bool imageAlign;  // ImageAlign takes a subset
        int tolerance;    // 4:2:0 and colour types go through BGR and back
    };
    const std::vector<Case> cases = {
        {ImgFrame::Type::GRAY8, true, 0},   {ImgFrame::Type::RAW8, true, 0},     {ImgFrame::Type::NV12, true, 2},
        {ImgFrame::Type::YUV420p, true, 2}, {ImgFrame::Type::NV21, false, 2},    {ImgFrame::Type::BGR888i, false, 0},
        {ImgFrame::Type::RGB888p, false, 0},
    };
    std::int64_t sequence = 0;
    for(const auto& t : cases) {
        if(c.imageAlign && !t.imageAlign) continue;
        SCOPED_TRACE(static_cast<int>(t.type));
        cv::Mat source = grey;
        if(t.type != ImgFrame::Type::GRAY8 && t.type != ImgFrame::Type::RAW8) cv::cvtColor(grey, source, cv::COLOR_GRAY2BGR);
        auto frame = frameOf(source, t.type, camera(Baseline), 2);
        frame->setSequenceNum(++sequence);
        n.input->send(frame);
        auto aligned = next<ImgFrame>(n.out);
        EXPECT_EQ(aligned->getSequenceNum(), sequence);
        EXPECT_EQ(aligned->getType(), t.type);
        ASSERT_EQ(aligned->getWidth(), static_cast<std::uint32_t>(Width));
        ASSERT_EQ(aligned->getHeight(), static_cast<std::uint32_t>(Height));
        EXPECT_LE(worstDifference(*aligned), t.tolerance);
        EXPECT_EQ(next<ImgFrame>(n.passthrough)->getSequenceNum(), sequence);
    }
    n.pipeline->stop();
}

INSTANTIATE_TEST_SUITE_P(Placement,
                         AlignmentNodes,
                         ::testing::Values(NodeCase{"ImageAlignHost", true, true},
                                           NodeCase{"ImageAlignDevice", false, true},
                                           NodeCase{"AlignHost", true, false},
                                           NodeCase{"AlignDevice", false, false}),
                         [](const ::testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

// The node's own logger, which is protected: reached through a member pointer taken in a derived class.
struct AlignLoggerAccess : zel::node::Align {
    using zel::ThreadedNode::logger;
};

// Where Align runs: a QEL2 device cannot run it, so the node moves to the host by itself and says so
// once; asked to run on the host it says nothing; QEL4 keeps it on the device. Wherever it runs, it
// aligns, and the device's pipeline holds the node only when the device runs it.
TEST(AlignPlacement, OnTheHostForQel2WithItsMessage) {
    const std::string moved = "Align is not supported on the QEL2 device, running on host instead.";
    struct Case {
        const char* platform;
        bool askedForHost;
        bool onHost;
        bool message;
    };
    const std::vector<Case> cases = {
        {"QEL2", false, true, true},
        {"QEL2", true, true, false},
        {"QEL4", false, false, false},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.askedForHost ? ", asked to run on the host" : ""));
        zel::test::EmulatorOptions options;
        options.description = {{"platform", c.platform}};
        zel::test::Emulator emulator(options);
        auto pipeline = std::make_shared<zel::Pipeline>(std::make_shared<zel::Device>(emulator.deviceInfo()));
        auto node = pipeline->create<zel::node::Align>();
        node->setRunOnHost(c.askedForHost);
        auto& logger = *(node.get()->*(&AlignLoggerAccess::logger));
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink->set_pattern("%l %v");
        logger.sinks().push_back(sink);
        logger.set_level(spdlog::level::info);
        const auto count = [&](const std::string& text) {
            std::size_t n = 0;
            for(const auto& line : sink->last_formatted()) n += line.find(text) != std::string::npos ? 1 : 0;
            return n;
        };
        auto input = node->input.createInputQueue();
        auto alignTo = node->inputAlignTo.createInputQueue();
        auto out = node->outputAligned.createOutputQueue(8, false);
        pipeline->start();
        EXPECT_EQ(node->runOnHost(), c.onHost);

        const cv::Mat depth = depthScene();
        alignTo->send(frameOf(cv::Mat(Height, Width, CV_8UC1, cv::Scalar(0)), ImgFrame::Type::GRAY8, camera({0, 0, 0}), 0));
        input->send(frameOf(depth, ImgFrame::Type::RAW16, camera(Baseline), 2));
        auto aligned = next<ImgFrame>(out);
        ASSERT_EQ(aligned->getWidth(), static_cast<std::uint32_t>(Width));
        expectWithinOnePixel(depthOf(*aligned), forwardReprojection(depth, Baseline));

        bool onDevice = false;
        const auto schema = emulator.control().status().value("schema", nlohmann::json());
        if(schema.is_object()) {
            for(const auto& entry : schema.value("nodes", nlohmann::json::array())) onDevice = onDevice || entry.at(1).value("name", "") == "Align";
        }
        EXPECT_EQ(onDevice, !c.onHost) << "the device's pipeline holds the node";
        if(c.onHost) {
            // The start line comes after the placement's, so once it is in, so would the other be.
            EXPECT_TRUE(zel::test::waitUntil([&] { return count("Align running on host.") > 0; }));
        }
        pipeline->stop();
        EXPECT_EQ(count("info " + moved), c.message ? 1u : 0u);
        EXPECT_EQ(count(moved), c.message ? 1u : 0u);
    }
}

}  // namespace
