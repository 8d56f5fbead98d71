// Keypoints and instance masks after decoding: values read at each candidate's cell, the clamping of
// keypoints, the painting order and the 254 cap of the instance mask, the memory the mask takes (the
// kernel's peak resident set), the layers or boxes that do not fit their grids (skipped with a log
// line, never read outside their tensors), and the row-wise resize of a box's cells against OpenCV's
// cv::resize of the whole rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <opencv2/imgproc.hpp>

#include "parsers/ParserFixtures.hpp"
#include "support/PeakMemory.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/detection/RowwiseLinearResize.hpp"

namespace {

using namespace zel::test;
namespace utils = zel::utilities::DetectionParserUtils;
using utils::DetectionCandidate;

DetectionCandidate candidate(float xmin, float ymin, float xmax, float ymax, int row, int column, int layer = 0) {
    DetectionCandidate c;
    c.xmin = xmin;
    c.ymin = ymin;
    c.xmax = xmax;
    c.ymax = ymax;
    c.confidence = 0.9f;
    c.row = row;
    c.column = column;
    c.layerIndex = layer;
    return c;
}

zel::DetectionParserProperties settings(int keypoints, std::size_t layers) {
    zel::DetectionParserProperties p;
    p.parser.nKeypoints = keypoints;
    p.parser.strides.assign(layers, 8);
    return p;
}

// A 4 x 4 grid of cells over a 32 x 32 image; keypoint k of cell (r, x) lies at pixel (x * 8 + k, r * 8 + k),
// the first keypoint of cell (0, 0) at x = -3 and the last of cell (3, 3) at x = W + 10.
float keypointValue(int channel, int cell) {
    const int k = channel / 3;
    const int r = cell / 4;
    const int x = cell % 4;
    if(channel % 3 == 2) return static_cast<float>(k) - 1.0f;  // confidence logit
    if(cell == 0 && k == 0 && channel % 3 == 0) return -3.0f;
    if(cell == 15 && k == 1 && channel % 3 == 0) return 42.0f;
    return static_cast<float>((channel % 3 == 0 ? x : r) * 8 + k);
}

TEST(Keypoints, ReadAtTheCellOfEachCandidate) {
    MessageBuilder builder;
    builder.add({"kpt_output1", Order::CHW, Type::FP32, {6, 4, 4}}, [](int c, int r, int x) { return keypointValue(c, r * 4 + x); });
    auto message = builder.make();
    auto properties = settings(2, 1);
    properties.parser.keypointLabelNames = {"nose", "eye"};
    properties.parser.keypointEdges = {{0, 1}};
    const std::vector<DetectionCandidate> candidates = {candidate(0, 0, 8, 8, 0, 0), candidate(24, 24, 32, 32, 3, 3), candidate(8, 16, 16, 24, 2, 1)};
    zel::ImgDetections detections;
    utils::createImgDetections(candidates, detections, 32, 32, utils::BoxUnits::Pixels);
    CapturingLogger log;
    utils::keypointDecode(*message, candidates, {{4, 4}}, detections, properties, {32, 32}, log.logger);
    struct Expected {
        float x0, y0, x1, y1;
    };
    const Expected expected[] = {{0.0f, 0.0f, 1.0f / 32, 1.0f / 32}, {24.0f / 32, 24.0f / 32, 1.0f, 25.0f / 32}, {8.0f / 32, 16.0f / 32, 9.0f / 32, 17.0f / 32}};
    for(std::size_t i = 0; i < candidates.size(); ++i) {
        SCOPED_TRACE(i);
        const auto keypoints = detections.detections[i].getKeypoints();
        ASSERT_EQ(keypoints.size(), 2U);
        EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.x, expected[i].x0);
        EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.y, expected[i].y0);
        EXPECT_FLOAT_EQ(keypoints[1].imageCoordinates.x, expected[i].x1);
        EXPECT_FLOAT_EQ(keypoints[1].imageCoordinates.y, expected[i].y1);
        EXPECT_FLOAT_EQ(keypoints[0].confidence, 1.0f / (1.0f + std::exp(1.0f)));
        EXPECT_FLOAT_EQ(keypoints[1].confidence, 0.5f);
        EXPECT_EQ(keypoints[1].labelName, "eye");
        EXPECT_EQ(detections.detections[i].getEdges(), (std::vector<zel::Edge>{{0, 1}}));
    }
}

TEST(Keypoints, LayersThatDoNotFitTheirBoxGridGetNone) {
    struct Case {
        const char* reason;
        std::vector<std::uint32_t> dims;
        std::uint32_t padding;
        zel::utilities::DetectionParserUtils::LayerGrid boxGrid;
        bool decoded;
    };
    const std::vector<Case> cases = {
        {"dense layer of the same grid", {6, 4, 4}, 0, {4, 4}, true},
        {"all cells flattened into columns", {6, 1, 16}, 0, {4, 4}, true},
        {"a smaller grid than the box layer", {6, 2, 2}, 0, {4, 4}, false},
        {"padded rows: the flat cell would land in the padding", {6, 4, 4}, 8, {4, 4}, false},
        {"a box layer the decoder skipped", {6, 4, 4}, 0, {0, 0}, false},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MessageBuilder builder;
        builder.add({"kpt_output1", Order::CHW, Type::FP32, row.dims, row.padding}, [](int, int, int) { return 4.0f; });
        const std::vector<DetectionCandidate> candidates = {candidate(24, 24, 32, 32, 3, 3)};
        zel::ImgDetections detections;
        utils::createImgDetections(candidates, detections, 32, 32, utils::BoxUnits::Pixels);
        CapturingLogger log;
        utils::keypointDecode(*builder.make(), candidates, {row.boxGrid}, detections, settings(2, 1), {32, 32}, log.logger);
        EXPECT_EQ(detections.detections[0].keypoints.has_value(), row.decoded);
        EXPECT_EQ(log.count("does not cover"), row.decoded ? 0U : 1U);
    }
}

TEST(Keypoints, SettingFailures) {
    MessageBuilder builder;
    builder.add({"kpt_output1", Order::CHW, Type::FP32, {6, 4, 4}}, [](int, int, int) { return 1.0f; });
    auto message = builder.make();
    const std::vector<DetectionCandidate> candidates = {candidate(0, 0, 8, 8, 0, 0)};
    zel::ImgDetections detections;
    utils::createImgDetections(candidates, detections, 32, 32, utils::BoxUnits::Pixels);
    CapturingLogger log;
    zel::DetectionParserProperties unset;
    unset.parser.strides = {8};
    EXPECT_THROW(utils::keypointDecode(*message, candidates, {{4, 4}}, detections, unset, {32, 32}, log.logger), std::runtime_error);
    EXPECT_THROW(utils::keypointDecode(*message, candidates, {{4, 4}}, detections, settings(2, 3), {32, 32}, log.logger), std::runtime_error);
    for(const zel::Edge edge : {zel::Edge{2, 2}, zel::Edge{0, 2}}) {
        auto properties = settings(2, 1);
        properties.parser.keypointEdges = {edge};
        EXPECT_THROW(utils::keypointDecode(*message, candidates, {{4, 4}}, detections, properties, {32, 32}, log.logger), std::invalid_argument);
    }
    // Channels that do not hold 3 x n values: logged, no keypoints. Counts near the int range from an
    // archive's head are among them, where 3 x n overflowed int before (undefined behaviour).
    for(const int keypoints : {3, std::numeric_limits<int>::max(), std::numeric_limits<int>::max() / 3 + 1, -1}) {
        SCOPED_TRACE(keypoints);
        CapturingLogger counted;
        utils::keypointDecode(*message, candidates, {{4, 4}}, detections, settings(keypoints, 1), {32, 32}, counted.logger);
        EXPECT_EQ(counted.count("expected size is 3 * number of keypoints (" + std::to_string(keypoints) + ")"), 1U);
        EXPECT_FALSE(detections.detections[0].keypoints.has_value());
    }
}

// Prototypes over an 8 x 8 grid of a 32 x 32 image (4 pixels per cell): prototype 0 is +1 on the
// left half, prototype 1 is +1 on the top half, both -1 elsewhere.
struct MaskScene {
    MessageBuilder builder;
    std::shared_ptr<zel::NNData> message;
    explicit MaskScene(std::vector<std::uint32_t> maskDims = {2, 4, 4}, std::vector<std::uint32_t> protoDims = {2, 8, 8}) {
        builder.add({"output1_masks", Order::CHW, Type::FP32, maskDims}, [](int c, int r, int x) {
            // Cell (0, 0) picks prototype 0, cell (1, 1) prototype 1, cell (2, 2) both with weight -1.
            if(r == 0 && x == 0) return c == 0 ? 1.0f : 0.0f;
            if(r == 1 && x == 1) return c == 1 ? 1.0f : 0.0f;
            return -1.0f;
        });
        builder.add({"protos", Order::CHW, Type::FP16, protoDims}, [](int c, int r, int x) {
            if(c == 0) return x < 4 ? 1.0f : -1.0f;
            return r < 4 ? 1.0f : -1.0f;
        });
        message = builder.make();
    }
};

cv::Mat instanceMask(const zel::ImgDetections& detections) {
    const auto width = detections.segmentationMaskWidth;
    const auto height = detections.segmentationMaskHeight;
    const auto data = detections.getData();
    return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, const_cast<std::uint8_t*>(data.data())).clone();
}

TEST(InstanceMask, EarlierDetectionsKeepTheirPixels) {
    MaskScene scene;
    // Both boxes cover the whole image: the first owns the left half, the second the top right.
    const std::vector<DetectionCandidate> candidates = {candidate(0, 0, 32, 32, 0, 0), candidate(0, 0, 32, 32, 1, 1)};
    zel::ImgDetections detections;
    utils::createImgDetections(candidates, detections, 32, 32, utils::BoxUnits::Pixels);
    CapturingLogger log;
    utils::segmentationDecode(*scene.message, candidates, {{4, 4}}, detections, settings(1, 1), {32, 32}, log.logger);
    const cv::Mat mask = instanceMask(detections);
    ASSERT_EQ(mask.size(), cv::Size(32, 32));
    EXPECT_EQ(mask.at<std::uint8_t>(5, 2), 0);    // left half
    EXPECT_EQ(mask.at<std::uint8_t>(30, 2), 0);   // left half, bottom
    EXPECT_EQ(mask.at<std::uint8_t>(2, 30), 1);   // top right
    EXPECT_EQ(mask.at<std::uint8_t>(30, 30), 255);
}

TEST(InstanceMask, TheThreeHundredthDetectionPaints254) {
    MaskScene scene;
    std::vector<DetectionCandidate> candidates;
    // 299 detections without pixels (boxes inside the negative right half), then one on the left.
    for(int i = 0; i < 299; ++i) candidates.push_back(candidate(20, 0, 32, 4, 0, 0));
    candidates.push_back(candidate(0, 0, 8, 8, 0, 0));
    zel::ImgDetections detections;
    utils::createImgDetections(candidates, detections, 32, 32, utils::BoxUnits::Pixels);
    CapturingLogger log;
    utils::segmentationDecode(*scene.message, candidates, {{4, 4}}, detections, settings(1, 1), {32, 32}, log.logger);
    const cv::Mat mask = instanceMask(detections);
    EXPECT_EQ(mask.at<std::uint8_t>(3, 3), 254);
    EXPECT_EQ(cv::countNonZero(mask != 255), 64);
}

TEST(InstanceMask, NarrowBoxesAndGridsThatDoNotFit) {
    struct Case {
        const char* reason;
        std::vector<std::uint32_t> maskDims;
        std::vector<std::uint32_t> protoDims;
        zel::utilities::DetectionParserUtils::ImageSize image;
        DetectionCandidate box;
        int paintedPixels;
        int slack;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"a box narrower than one prototype cell still covers its cell", {2, 4, 4}, {2, 8, 8}, {32, 32}, candidate(1, 1, 3, 3, 0, 0), 4, 0, nullptr},
        {"a box touching the right edge", {2, 4, 4}, {2, 8, 8}, {32, 32}, candidate(0, 0, 32, 2, 0, 0), 32, 0, nullptr},
        {"an image smaller than the prototype grid", {2, 4, 4}, {2, 8, 8}, {6, 6}, candidate(0, 0, 6, 6, 0, 0), -1, 0, "smaller than the 8 x 8 prototype grid"},
        {"a mask layer smaller than its box layer", {2, 2, 2}, {2, 8, 8}, {32, 32}, candidate(0, 0, 8, 8, 0, 0), 0, 0, "does not cover the 4 x 4 cells"},
        // 35 pixels over 8 cells of 4: the last three columns map to cell 8, past the grid, so the
        // rectangle stops at the grid's edge and is resized from there; about the left half is painted.
        {"an image that is no whole multiple of the grid", {2, 4, 4}, {2, 8, 8}, {35, 35}, candidate(0, 0, 35, 35, 0, 0), 17 * 35, 35, nullptr},
        // Sizes from the message's transformation: the matrix threw on a side past the int range, and
        // a mask of more pixels than a message carries was made whole (and filled memory).
        {"an image wider than the int range", {2, 4, 4}, {2, 8, 8}, {2147483648u, 32}, candidate(0, 0, 32, 32, 0, 0), -1, 0, "too large for a segmentation mask"},
        {"an image at the largest size", {2, 4, 4}, {2, 8, 8}, {4294967295u, 4294967295u}, candidate(0, 0, 32, 32, 0, 0), -1, 0, "too large for a segmentation mask"},
    };
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        MaskScene scene(row.maskDims, row.protoDims);
        zel::ImgDetections detections;
        utils::createImgDetections({row.box}, detections, row.image.width, row.image.height, utils::BoxUnits::Pixels);
        CapturingLogger log;
        utils::segmentationDecode(*scene.message, {row.box}, {{4, 4}}, detections, settings(1, 1), row.image, log.logger);
        if(row.log != nullptr) {
            EXPECT_EQ(log.count(row.log), 1U);
        }
        if(row.paintedPixels < 0) {
            EXPECT_EQ(detections.segmentationMaskWidth, 0U);
            continue;
        }
        EXPECT_NEAR(cv::countNonZero(instanceMask(detections) == 0), row.paintedPixels, row.slack);
    }
}

// The instance mask is painted in the bytes the message takes over: before, it was painted in a
// matrix of its own and then copied into the message, so a message of the largest size made 4 GiB
// twice. The process's peak resident memory (the kernel's VmHWM, reset before the call) may rise by
// the mask and a small box's working rectangle, not by a second mask. A 4096 x 4096 image (16 MiB).
TEST(InstanceMask, TheMaskIsMadeOnceInTheMessage) {
    struct Case {
        const char* reason;
        std::vector<DetectionCandidate> candidates;
    };
    const std::vector<Case> cases = {
        {"no detection: the mask is all background", {}},
        {"one detection in a corner", {candidate(0, 0, 64, 64, 0, 0)}},
    };
    constexpr std::uint32_t side = 4096;
    constexpr std::uint64_t mask = std::uint64_t{side} * side;
    const MaskScene scene;
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        zel::ImgDetections detections;
        utils::createImgDetections(row.candidates, detections, side, side, utils::BoxUnits::Pixels);
        CapturingLogger log;
        const auto growth = zel::test::peakResidentGrowth(
            [&] { utils::segmentationDecode(*scene.message, row.candidates, {{4, 4}}, detections, settings(1, 1), {side, side}, log.logger); });
        ASSERT_EQ(detections.segmentationMaskWidth, side);
        ASSERT_EQ(detections.getData().size(), mask);
        EXPECT_EQ(detections.getData()[mask - 1], 255);
        if(!row.candidates.empty()) {
            EXPECT_EQ(detections.getData()[0], 0);
        }
        EXPECT_LT(growth, mask + mask / 2) << "peak resident growth " << (growth >> 10) << " KiB for a mask of " << (mask >> 10) << " KiB";
    }
}

// A box covering a large image: its cells were resized whole into a float rectangle of the box's
// size, 1 GiB next to the 256 MiB mask for a 16384 x 16384 image (16 GiB at the largest image a
// message carries, an out-of-memory kill rather than an exception). Resized a row at a time, the peak
// resident growth stays within the mask and 16 MiB. Prototype 0 is the same on every row, so every
// row of the mask is painted as OpenCV's cv::resize of one row of it.
TEST(InstanceMask, ABoxOverALargeImageIsResizedRowByRow) {
    constexpr int side = 16384;
    constexpr std::uint64_t mask = std::uint64_t{side} * side;
    const MaskScene scene;
    const std::vector<DetectionCandidate> box = {candidate(0, 0, side, side, 0, 0)};
    zel::ImgDetections detections;
    utils::createImgDetections(box, detections, side, side, utils::BoxUnits::Pixels);
    CapturingLogger log;
    const auto growth =
        zel::test::peakResidentGrowth([&] { utils::segmentationDecode(*scene.message, box, {{4, 4}}, detections, settings(1, 1), {side, side}, log.logger); });
    EXPECT_LT(growth, mask + (std::uint64_t{16} << 20)) << "peak resident growth " << (growth >> 20) << " MiB for a mask of " << (mask >> 20) << " MiB";

    cv::Mat prototypeRow(1, 8, CV_32F);
    for(int x = 0; x < 8; ++x) prototypeRow.at<float>(0, x) = x < 4 ? 1.0f : -1.0f;
    cv::Mat resizedRow;
    cv::resize(prototypeRow, resizedRow, cv::Size(side, 1), 0, 0, cv::INTER_LINEAR);
    std::vector<std::uint8_t> expected(side);
    for(int x = 0; x < side; ++x) expected[static_cast<std::size_t>(x)] = resizedRow.at<float>(0, x) > 0.0f ? 0 : 255;
    ASSERT_EQ(detections.getData().size(), mask);
    const std::uint8_t* painted = detections.getData().data();
    int differentRows = 0;
    for(int y = 0; y < side; ++y) differentRows += std::memcmp(painted + static_cast<std::size_t>(y) * side, expected.data(), side) != 0 ? 1 : 0;
    EXPECT_EQ(differentRows, 0);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), 0), side / 2);
}

enum class Values { Uniform, NearZero, Stripes, NonFinite };

// Fixed-seed values: uniform in [-1, 1]; exact zeros, the smallest subnormals and tiny values, whose
// blends round to zero or keep their sign by a hair; columns of alternating sign, so that every
// resized row crosses zero inside every cell; or uniform with infinities and NaNs among them (a
// model's output, or products past the float range), which blends turn into NaNs of their own.
cv::Mat sourceValues(cv::Size size, Values kind, std::mt19937& random) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float tiny[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), 1e-38f, -3e-39f};
    cv::Mat values(size, CV_32F);
    for(int y = 0; y < size.height; ++y) {
        for(int x = 0; x < size.width; ++x) {
            float v = unit(random);
            if(kind == Values::NearZero) v = (random() % 2 == 0) ? tiny[random() % 6] : v * 1e-38f;
            if(kind == Values::Stripes) v = (x % 2 == 0 ? 1.0f : -1.0f) * (0.25f + std::abs(v));
            if(kind == Values::NonFinite && random() % 12 == 0) {
                const float special[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
                v = special[random() % 3];
            }
            values.at<float>(y, x) = v;
        }
    }
    return values;
}

// Elements whose bits differ, but for NaNs, which may be NaNs of other bits.
int differentFloats(const float* ours, const float* theirs, int count) {
    int different = 0;
    for(int i = 0; i < count; ++i) {
        if(std::isnan(ours[i]) && std::isnan(theirs[i])) continue;
        different += std::memcmp(ours + i, theirs + i, sizeof(float)) != 0 ? 1 : 0;
    }
    return different;
}

// The oracle is OpenCV: cv::resize of the whole rectangle (INTER_LINEAR), as the decoder resized a
// box's cells before. Every row of the row-wise resize holds the same floats, bit for bit (NaNs
// aside), so the same pixels are positive.
TEST(InstanceMask, RowWiseResizeGivesTheFloatsOfTheWholeRectangle) {
    struct Case {
        const char* reason;
        cv::Size source;
        cv::Size box;
        Values values;
    };
    const std::vector<Case> cases = {
        {"an integer upscale, a box over whole cells", {8, 8}, {32, 32}, Values::Uniform},
        {"non-integer ratios on both sides", {7, 5}, {23, 41}, Values::Uniform},
        {"a source of one row: both taps read it", {12, 1}, {50, 7}, Values::Uniform},
        {"a source of one column", {1, 12}, {7, 50}, Values::Uniform},
        {"one cell to a box", {1, 1}, {5, 3}, Values::Uniform},
        {"the same size: weights of 1 and 0", {9, 6}, {9, 6}, Values::Uniform},
        {"the same width, taller", {9, 6}, {9, 31}, Values::Uniform},
        {"downscaling at non-integer ratios", {40, 30}, {17, 11}, Values::Uniform},
        {"halving both sides, where cv::resize averages blocks of four", {20, 14}, {10, 7}, Values::Uniform},
        {"halving one side only", {20, 14}, {10, 28}, Values::Uniform},
        {"values at and near zero", {11, 9}, {67, 45}, Values::NearZero},
        {"values crossing zero in every cell", {16, 16}, {61, 64}, Values::Stripes},
        {"a box across a wide image: thousands of output columns per source column", {3, 12}, {20000, 50}, Values::Uniform},
        {"a tall narrow box", {5, 160}, {3, 5000}, Values::Uniform},
        {"a whole prototype grid to a large box", {160, 160}, {1999, 1201}, Values::Stripes},
        {"infinities and NaNs, spreading through the blends", {23, 17}, {101, 77}, Values::NonFinite},
        {"infinities and NaNs, the same width: weights of 1 and 0 meet them", {23, 17}, {23, 77}, Values::NonFinite},
        {"infinities and NaNs, the same size", {23, 17}, {23, 17}, Values::NonFinite},
    };
    std::mt19937 random(66);
    zel::RowwiseLinearResize rows;
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        const cv::Mat source = sourceValues(row.source, row.values, random);
        cv::Mat whole;
        cv::resize(source, whole, row.box, 0, 0, cv::INTER_LINEAR);
        rows.start(source, row.box);
        int differentValues = 0;
        int differentPixels = 0;
        for(int y = 0; y < row.box.height; ++y) {
            const float* ours = rows.row(y);
            const float* theirs = whole.ptr<float>(y);
            differentValues += differentFloats(ours, theirs, row.box.width);
            for(int x = 0; x < row.box.width; ++x) differentPixels += (ours[x] > 0.0f) != (theirs[x] > 0.0f) ? 1 : 0;
        }
        EXPECT_EQ(differentValues, 0);
        EXPECT_EQ(differentPixels, 0);
    }
}

// Boxes over a 35 x 35 image of an 8 x 8 grid (4 pixels a cell, the last three columns and rows past
// the grid): one prototype of fixed-seed values with coefficient 1, so the decoder's mask of each box
// must be OpenCV's cv::resize of the cells under the box (worked out by hand below) where positive.
TEST(InstanceMask, BoxesPaintTheResizedCellsUnderThem) {
    struct Case {
        const char* reason;
        DetectionCandidate box;
        cv::Rect cells;
        cv::Rect pixels;
    };
    const std::vector<Case> cases = {
        {"the whole image: the cells stop at the grid", candidate(0, 0, 35, 35, 0, 0), {0, 0, 8, 8}, {0, 0, 35, 35}},
        {"a box at the right and bottom edges", candidate(21.5f, 26.2f, 35, 35, 1, 1), {5, 6, 3, 2}, {21, 26, 14, 9}},
        {"a box past the image, clamped to it", candidate(-10, -3, 12.5f, 50, 0, 0), {0, 0, 3, 8}, {0, 0, 13, 35}},
        {"a box inside one cell", candidate(9.2f, 9.7f, 10.6f, 11.1f, 2, 2), {2, 2, 1, 1}, {9, 9, 2, 3}},
        {"one row of pixels across the image", candidate(0, 17, 35, 18, 3, 3), {0, 4, 8, 1}, {0, 17, 35, 1}},
        {"one column of pixels at the left edge", candidate(0, 3, 1, 30, 0, 3), {0, 0, 1, 7}, {0, 3, 1, 27}},
    };
    std::mt19937 random(35);
    const cv::Mat prototype = sourceValues({8, 8}, Values::Uniform, random);
    MessageBuilder builder;
    builder.add({"output1_masks", Order::CHW, Type::FP32, {1, 4, 4}}, [](int, int, int) { return 1.0f; });
    builder.add({"protos", Order::CHW, Type::FP32, {1, 8, 8}}, [&](int, int r, int x) { return prototype.at<float>(r, x); });
    const auto message = builder.make();
    int paintedInAll = 0;
    for(const auto& row : cases) {
        SCOPED_TRACE(row.reason);
        zel::ImgDetections detections;
        utils::createImgDetections({row.box}, detections, 35, 35, utils::BoxUnits::Pixels);
        CapturingLogger log;
        utils::segmentationDecode(*message, {row.box}, {{4, 4}}, detections, settings(1, 1), {35, 35}, log.logger);
        cv::Mat resized;
        cv::resize(prototype(row.cells), resized, row.pixels.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat expected(35, 35, CV_8UC1, cv::Scalar(255));
        expected(row.pixels).setTo(0, resized > 0.0f);
        const cv::Mat painted = instanceMask(detections);
        EXPECT_EQ(cv::countNonZero(painted != expected), 0);
        paintedInAll += cv::countNonZero(painted == 0);
    }
    EXPECT_GT(paintedInAll, 0);
}

TEST(InstanceMask, NoCandidatesGivesAnEmptyMaskAndMissingLayersFail) {
    MaskScene scene;
    zel::ImgDetections detections;
    CapturingLogger log;
    utils::segmentationDecode(*scene.message, {}, {}, detections, settings(1, 1), {32, 24}, log.logger);
    const cv::Mat mask = instanceMask(detections);
    EXPECT_EQ(mask.size(), cv::Size(32, 24));
    EXPECT_EQ(cv::countNonZero(mask != 255), 0);
    const std::vector<DetectionCandidate> one = {candidate(0, 0, 8, 8, 0, 0)};
    EXPECT_THROW(utils::segmentationDecode(*scene.message, one, {{4, 4}}, detections, settings(1, 2), {32, 32}, log.logger), std::runtime_error);
}

}  // namespace
