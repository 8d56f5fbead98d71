// FastSAM: detection decoding (worked cell, thresholds, classes, suppression, pre-selection, the
// full-image rule, the result cap), instance masks against OpenCV's gemm and nearest resize, the
// prompts, the merged label image and its 255-instance limit, and the checks of each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zelvio/beta/utilities/FastSAMUtils.hpp"
#include "zelvio/beta/utilities/MaskUtils.hpp"

using zel::beta::utilities::FastSAMUtils;
using Row = FastSAMUtils::DetectionRow;
using Tensor = FastSAMUtils::ShapedTensorData;
using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Three detection outputs for an input of `side` x `side`, every cell below any threshold.
struct Outputs {
    int classes;
    std::vector<Tensor> tensors;
    Outputs(std::uint64_t side, int numClasses) : classes(numClasses) {
        for(std::uint64_t stride : {8, 16, 32}) {
            const std::uint64_t grid = side / stride;
            const auto channels = static_cast<std::uint64_t>(numClasses + 5);
            tensors.push_back({std::vector<float>(channels * grid * grid, 0.0f), {1, channels, grid, grid}});
        }
    }
    // Sets one cell: distances, confidence and class scores.
    void cell(std::size_t output, std::uint64_t row, std::uint64_t column, float distance, float confidence, std::vector<float> classScores) {
        Tensor& t = tensors[output];
        const std::uint64_t plane = t.shape[2] * t.shape[3];
        const std::uint64_t n = row * t.shape[3] + column;
        for(std::uint64_t c = 0; c < 4; ++c) t.data[c * plane + n] = distance;
        t.data[4 * plane + n] = confidence;
        for(std::size_t c = 0; c < classScores.size(); ++c) t.data[(5 + c) * plane + n] = classScores[c];
    }
    std::vector<Row> decode(float confidence = 0.5f, float iou = 0.5f, std::int64_t side = 640) const {
        return FastSAMUtils::decodeFastsamOutput(tensors, side, side, confidence, iou, classes);
    }
};

TEST(FastSamDecode, WorkedCellThresholdsAndClasses) {
    Outputs outputs(640, 2);
    outputs.cell(0, 2, 3, 1.0f, 0.9f, {0.8f, 0.8f});   // equal class scores: class 0
    outputs.cell(0, 10, 10, 1.0f, 0.5f, {0.9f, 0.0f}); // confidence at the threshold: dropped
    outputs.cell(0, 20, 20, 1.0f, 0.9f, {0.5f, 0.0f}); // class score at the threshold: dropped
    outputs.cell(1, 5, 5, 2.0f, 0.9f, {0.0f, 0.7f});   // stride 16, class 1
    const auto rows = outputs.decode();
    ASSERT_EQ(rows.size(), 2u);
    // The cell's box is (20, 12) to (36, 28); the border rule then snaps y1 = 12 (within 20 pixels) to 0.
    EXPECT_EQ(rows[0], (Row{20, 0, 36, 28, 0.800000011920929, 0, 0, 0, 3, 2}));
    EXPECT_EQ(rows[1][5], 1.0);
    EXPECT_EQ(rows[1][6], 1.0);
    EXPECT_EQ(rows[1][0], (5 - 2 + 0.5) * 16);
}

TEST(FastSamDecode, SuppressionIsPerClass) {
    // Two overlapping boxes of different classes stay; two identical boxes of one class keep the later.
    Outputs outputs(640, 2);
    outputs.cell(0, 10, 10, 2.0f, 0.9f, {0.8f, 0.0f});
    outputs.cell(0, 10, 11, 2.0f, 0.9f, {0.0f, 0.8f});
    auto rows = outputs.decode();
    EXPECT_EQ(rows.size(), 2u);

    EXPECT_THAT(FastSAMUtils::nms({{0, 0, 10, 10}, {0, 0, 10, 10}}, {0.7f, 0.7f}, 0.5f), ElementsAre(1));
    EXPECT_THAT(FastSAMUtils::nms({{0, 0, 10, 10}, {0, 0, 10, 10}}, {0.7f, 0.8f}, 1.0f), ElementsAre(1, 0));
    EXPECT_TRUE(FastSAMUtils::nms({}, {}, 0.5f).empty());
    EXPECT_THAT([] { FastSAMUtils::nms({{0, 0, 1, 1}}, {}, 0.5f); },
                ThrowsMessage<std::runtime_error>(StrEq("NMS requires one score per box, got 1 boxes and 0 scores.")));
}

TEST(FastSamDecode, PreselectionByConfidenceUnlessAllEqual) {
    // 4000 separate small boxes; confidence rises with the cell index while the class score falls.
    for(bool equalConfidence : {true, false}) {
        SCOPED_TRACE(equalConfidence);
        Outputs outputs(640, 1);
        for(std::uint64_t i = 0; i < 4000; ++i) {
            const float confidence = equalConfidence ? 1.0f : 0.5f + static_cast<float>(i) / 10000.0f;
            outputs.cell(0, i / 80, i % 80, 0.4f, confidence, {1.0f - static_cast<float>(i) / 10000.0f});
        }
        const auto rows = outputs.decode(0.45f);
        ASSERT_EQ(rows.size(), 300u);  // the result cap
        // All equal: every cell competes and cell 0 scores best; otherwise only the 3000 most confident remain.
        const double firstCell = rows[0][9] * 80 + rows[0][8];
        EXPECT_EQ(firstCell, equalConfidence ? 0.0 : 1000.0);
    }
}

TEST(FastSamDecode, FullImageRuleSnapsAndRelabels) {
    std::vector<Row> rows{{2, 3, 638, 637, 0.6, 3, 0, 0, 1, 1}, {100, 100, 200, 200, 0.9, 2, 0, 0, 2, 2}};
    const auto matches = FastSAMUtils::bboxIou({0, 0, 640, 640}, rows, 640, 640, 0.9);
    EXPECT_THAT(matches, ElementsAre(0));
    EXPECT_EQ(rows[0][0], 0.0);
    EXPECT_EQ(rows[0][3], 640.0);

    // Through the decoder: a cell whose box reaches (2, 3) to (638, 637) becomes the full-image box of class 0.
    Outputs outputs(640, 2);
    Tensor& t = outputs.tensors[2];  // stride 32, a 20 x 20 grid
    const std::uint64_t plane = 400, n = 10 * 20 + 10;
    const float d[4] = {10.5f - 2.0f / 32, 10.5f - 3.0f / 32, 638.0f / 32 - 10.5f, 637.0f / 32 - 10.5f};
    for(std::uint64_t c = 0; c < 4; ++c) t.data[c * plane + n] = d[c];
    t.data[4 * plane + n] = 0.9f;
    t.data[6 * plane + n] = 0.8f;
    const auto decoded = outputs.decode();
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], (Row{0, 0, 640, 640, 0.800000011920929, 0, 2, 0, 10, 10}));
}

TEST(FastSamDecode, ChecksInTheirOrder) {
    Outputs good(64, 1);
    auto twoOutputs = good.tensors;
    twoOutputs.pop_back();
    auto badBatch = good.tensors;
    badBatch[1].shape[0] = 2;
    auto badChannels = good.tensors;
    badChannels[2].shape[1] = 7;
    auto shortValues = good.tensors;
    shortValues[0].data.pop_back();
    struct Case {
        std::vector<Tensor> tensors;
        float confidence, iou;
        const char* message;
    };
    const Case cases[] = {
        {twoOutputs, 2.0f, 0.5f, "Number of `strides` must match number of YOLO outputs. Got 3 strides for 2 outputs."},
        {good.tensors, 1.5f, 0.5f, "Invalid Confidence threshold 1.5, valid values are between 0.0 and 1.0."},
        {good.tensors, 0.5f, -0.1f, "Invalid IoU -0.1, valid values are between 0.0 and 1.0."},
        {badBatch, 0.5f, 0.5f, "FastSAM YOLO output at index 1 must have batch size 1, got 2."},
        {badChannels, 0.5f, 0.5f, "FastSAM YOLO output at index 2 has 7 channels, expected numClasses + 5 = 6."},
        {shortValues, 0.5f, 0.5f, "FastSAM YOLO output at index 0 holds 383 values, expected 384 for shape (1, 6, 8, 8)."},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { FastSAMUtils::decodeFastsamOutput(c.tensors, 64, 64, c.confidence, c.iou, 1); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
}

// Coefficient outputs matching the detection grids, with `prototypes` channels.
std::vector<Tensor> coefficientOutputs(std::uint64_t side, std::uint64_t prototypes, float value = 0.0f) {
    std::vector<Tensor> tensors;
    for(std::uint64_t stride : {8, 16, 32}) {
        const std::uint64_t grid = side / stride;
        tensors.push_back({std::vector<float>(prototypes * grid * grid, value), {1, prototypes, grid, grid}});
    }
    return tensors;
}

TEST(FastSamMasks, MasksMatchGemmSigmoidAndNearestResize) {
    constexpr std::uint64_t prototypes = 4, protoSide = 16, side = 64;
    cv::Mat protos(static_cast<int>(prototypes), static_cast<int>(protoSide * protoSide), CV_32F);
    cv::randu(protos, -2.0, 2.0);
    std::vector<float> coefficients{0.5f, -1.0f, 0.25f, 2.0f, -0.5f, 0.0f, 1.5f, 1.0f};
    const std::vector<float> protoValues(protos.ptr<float>(), protos.ptr<float>() + protos.total());
    const cv::Mat coefficientMat(2, static_cast<int>(prototypes), CV_32F, coefficients.data());
    cv::Mat logits;
    cv::gemm(coefficientMat, protos, 1.0, cv::noArray(), 0.0, logits);

    // Output sizes: each box's pixels read the prototype cells a nearest resize maps them to, the
    // cells at the boxes' edges included, whatever the scale.
    struct Case {
        std::uint64_t side;
        const char* reason;
    };
    const Case cases[] = {
        {side, "four times the prototypes"},
        {37, "a scale that is no whole number"},
        {13, "smaller than the prototypes: cells are skipped"},
    };
    for(const auto& c : cases) {
        const double s = static_cast<double>(c.side);
        const std::vector<Row> rows{{-3.7, 0.16 * s, 0.8 * s, 700, 0.9, 0, 0, 0, 0, 0}, {0.08 * s, 0.08 * s, 0.94 * s, 0.47 * s, 0.8, 0, 0, 0, 1, 1}};
        const auto masks = FastSAMUtils::processMasks(rows, coefficients, protoValues, prototypes, protoSide, protoSide, c.side, c.side, 0.5f);
        ASSERT_EQ(masks.size(), 2 * c.side * c.side) << c.reason;
        const int n = static_cast<int>(c.side);
        std::size_t compared = 0;
        for(int i = 0; i < 2; ++i) {
            cv::Mat probability;
            cv::exp(-logits.row(i).reshape(1, static_cast<int>(protoSide)), probability);
            probability = 1.0 / (1.0 + probability);
            cv::Mat resized;
            cv::resize(probability, resized, cv::Size(n, n), 0, 0, cv::INTER_NEAREST);
            const int x1 = std::max(0, static_cast<int>(rows[i][0])), y1 = static_cast<int>(rows[i][1]);
            const int x2 = static_cast<int>(rows[i][2]), y2 = std::min(n, static_cast<int>(rows[i][3]));
            for(int r = 0; r < n; ++r) {
                for(int col = 0; col < n; ++col) {
                    const float p = resized.at<float>(r, col);
                    const bool inside = col >= x1 && col < x2 && r >= y1 && r < y2;
                    if(std::abs(p - 0.5f) < 1e-5f) continue;  // too close to call across summation orders
                    ++compared;
                    ASSERT_EQ(masks[static_cast<std::size_t>(i) * c.side * c.side + static_cast<std::size_t>(r) * c.side + static_cast<std::size_t>(col)],
                              inside && p > 0.5f ? 1 : 0)
                        << c.reason << ": mask " << i << " at (" << col << ", " << r << ")";
                }
            }
        }
        EXPECT_GT(compared, 2 * c.side * c.side - 20) << c.reason;
    }

    const std::vector<Row> rows{{-3.7, 10.2, 50.9, 700, 0.9, 0, 0, 0, 0, 0}};
    // Zero coefficients give 0.5 inside the box: all set below a confidence of 0.5, none at it.
    const std::vector<float> zeros(prototypes, 0.0f);
    const auto half = FastSAMUtils::processMasks({rows[0]}, zeros, protoValues, prototypes, protoSide, protoSide, side, side, 0.4f);
    EXPECT_EQ(std::count(half.begin(), half.end(), 1), 50 * (64 - 10));  // columns 0..49, rows 10..63
    const auto none = FastSAMUtils::processMasks({rows[0]}, zeros, protoValues, prototypes, protoSide, protoSide, side, side, 0.5f);
    EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);
}

// The masks of one message are held together, a plane per detection: a set of more bytes than a
// message carries (4294967295) is refused before anything is made. Before, the planes were
// allocated whole: 8 GiB for two detections at 65535 x 65535, past the sanitizer's largest
// allocation for 257, and a single plane past the limit was allocated before its resize refused it.
TEST(FastSamMasks, SetsLargerThanAMessageAreRefusedUnmade) {
    struct Case {
        const char* why;
        std::size_t detections;
        std::uint64_t height, width;
    };
    const std::vector<Case> cases{
        {"two detections, each plane within a message", 2, 65535, 65535},
        {"257 detections: more than the sanitizer's allocator gives", 257, 65535, 65535},
        {"one detection, one byte past a message", 1, 1, 4294967296u},
        {"a set whose size wraps 64 bits", 3, std::uint64_t{1} << 31, std::uint64_t{1} << 32},
    };
    const std::vector<float> prototypes(2 * 4 * 4, 1.0f);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<Row> rows(c.detections, Row{0, 0, 8, 8, 0.9, 0, 0, 0, 0, 0});
        const std::vector<float> coefficients(c.detections * 2, 1.0f);
        const std::string error = "FastSAM masks of " + std::to_string(c.detections) + " detections at (" + std::to_string(c.height) + ", "
                                  + std::to_string(c.width) + ") take more than the 4294967295 bytes a message carries.";
        EXPECT_THAT([&] { FastSAMUtils::processMasks(rows, coefficients, prototypes, 2, 4, 4, c.height, c.width, 0.5f); },
                    ThrowsMessage<std::runtime_error>(StrEq(error)));
    }
}

TEST(FastSamMasks, CoefficientChecks) {
    const Row row{0, 0, 8, 8, 0.9, 0, 0, 0, 1, 1};
    Row farOutput = row;
    farOutput[6] = 5;
    Row badAnchor = row;
    badAnchor[7] = 1;
    Row badCell = row;
    badCell[8] = 8;
    auto threeD = coefficientOutputs(64, 4);
    threeD[0].shape = {4, 8, 8};
    struct Case {
        Row row;
        std::vector<Tensor> outputs;
        const char* message;
    };
    const Case cases[] = {
        {row, {coefficientOutputs(64, 4)[0]}, "FastSAM needs one mask output per YOLO output: got 1 mask outputs for 3 YOLO outputs."},
        {farOutput, coefficientOutputs(64, 4), "FastSAM detection 0 names mask output 5, but there are 3."},
        {row, threeD, "FastSAM mask output at index 0 must be a 4D NCHW tensor, got 3 dimensions."},
        {badAnchor, coefficientOutputs(64, 4), "FastSAM mask output at index 0 has 4 channels, expected at least 8 for anchor 1 with 4 prototypes."},
        {badCell, coefficientOutputs(64, 4),
         "FastSAM mask output at index 0 with grid (8, 8) cannot address grid cell (1, 8); the mask output grid must match its YOLO output grid."},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { FastSAMUtils::buildMaskCoeffs({c.row}, c.outputs, 4); }, ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
    auto outputs = coefficientOutputs(64, 4);
    outputs[0].data[(2 * 8 + 1) * 8 + 1] = 0.75f;  // channel 2 at row 1, column 1
    EXPECT_THAT(FastSAMUtils::buildMaskCoeffs({row}, outputs, 4), ElementsAre(0.0f, 0.0f, 0.75f, 0.0f));
}

// `count` masks of `height` x `width`, each the rectangle given.
std::vector<std::uint8_t> rectangles(std::uint64_t height, std::uint64_t width, const std::vector<cv::Rect>& rects) {
    std::vector<std::uint8_t> masks(rects.size() * height * width, 0);
    for(std::size_t i = 0; i < rects.size(); ++i) {
        cv::Mat mask(static_cast<int>(height), static_cast<int>(width), CV_8U, masks.data() + i * height * width);
        mask(rects[i]).setTo(1);
    }
    return masks;
}

TEST(FastSamPrompts, BoxPointAndMerge) {
    const auto masks = rectangles(480, 640, {{0, 0, 100, 100}, {50, 50, 100, 100}, {600, 400, 40, 80}});
    // The box prompt picks the best overlap.
    const auto boxed = FastSAMUtils::boxPrompt(masks, 3, 480, 640, {60, 60, 140, 140});
    EXPECT_TRUE(std::equal(boxed.begin(), boxed.end(), masks.begin() + 480 * 640));
    EXPECT_NO_THROW(FastSAMUtils::boxPrompt(masks, 3, 480, 640, {100, 100, 50, 50}));
    EXPECT_THAT([&] { FastSAMUtils::boxPrompt(masks, 3, 480, 640, {0, 0, 0, 10}); },
                ThrowsMessage<std::runtime_error>(StrEq("FastSAM box prompt requires a bounding box with non-zero x2 and y2 coordinates.")));
    EXPECT_THAT([&] { FastSAMUtils::boxPrompt({}, 0, 480, 640, {0, 0, 1, 1}); },
                ThrowsMessage<std::runtime_error>(StrEq("FastSAM box prompt requires at least one mask.")));

    // The point (-1, -1) is the bottom-right pixel; two masks under a point give their union.
    const auto corner = FastSAMUtils::pointPrompt(masks, 3, 480, 640, {-1, -1}, 1);
    EXPECT_EQ(std::count(corner.begin(), corner.end(), 1), 40 * 80);
    const auto both = FastSAMUtils::pointPrompt(masks, 3, 480, 640, {75, 75}, 1);
    EXPECT_EQ(std::count(both.begin(), both.end(), 1), 2 * 100 * 100 - 50 * 50);
    const auto subtracted = FastSAMUtils::pointPrompt(masks, 3, 480, 640, {75, 75}, 0);
    EXPECT_EQ(std::count(subtracted.begin(), subtracted.end(), 1), 0);
    EXPECT_THAT([&] { FastSAMUtils::pointPrompt(masks, 3, 480, 640, {640, 0}, 1); },
                ThrowsMessage<std::runtime_error>(StrEq("FastSAM point prompt point (640, 0) is out of bounds for a mask of shape (480, 640).")));

    // Overlaps carry the later index; the rest is background.
    const auto merged = FastSAMUtils::mergeMasks(rectangles(8, 8, {{0, 0, 4, 4}, {2, 2, 4, 4}, {3, 3, 4, 4}}), 3, 8, 8);
    EXPECT_EQ(merged[3 * 8 + 3], 2);
    EXPECT_EQ(merged[0], 0);
    EXPECT_EQ(merged[2 * 8 + 2], 1);
    EXPECT_EQ(merged[7], 255);
    EXPECT_THAT([] { FastSAMUtils::mergeMasks(std::vector<std::uint8_t>(5), 1, 2, 2); },
                ThrowsMessage<std::runtime_error>(StrEq("FastSAM masks hold 5 values, expected 4 for shape (1, 2, 2).")));
}

TEST(FastSamPrompts, MoreInstancesThanIndexesAreCountedAndLeftOut) {
    // 300 single-pixel masks: the first 255 get their index, none is taken for background.
    std::vector<cv::Rect> pixels;
    for(int i = 0; i < 300; ++i) pixels.emplace_back(i % 20, i / 20, 1, 1);
    const auto merged = FastSAMUtils::mergeMasks(rectangles(20, 20, pixels), 300, 20, 20);
    EXPECT_EQ(merged[254], 254);
    EXPECT_EQ(merged[255], 255);
    EXPECT_EQ(std::count(merged.begin(), merged.end(), 255), 400 - 255);

    // Through the entry point: 300 separate detections on a 320 x 320 input.
    Outputs outputs(320, 1);
    for(std::uint64_t i = 0; i < 300; ++i) outputs.cell(0, i / 40, i % 40, 0.4f, 0.9f, {0.9f - static_cast<float>(i) * 1e-3f});
    const Tensor protos{std::vector<float>(1 * 80 * 80, 5.0f), {1, 1, 80, 80}};
    const auto result = FastSAMUtils::computeFastsamMask(outputs.tensors, coefficientOutputs(320, 1, 1.0f), protos, 1, 0.5f, 1, 0.5f, 0.5f, {});
    EXPECT_EQ(result.numMasks, 255u);
    EXPECT_EQ(result.ignoredInstances, 45u);
}

TEST(FastSamEntry, SizeNoDetectionsAndPromptChecks) {
    Outputs outputs(640, 1);
    FastSAMUtils::PromptConfig invalid;
    invalid.prompt = "nothing";
    const Tensor protos{std::vector<float>(2 * 160 * 160, 0.0f), {1, 2, 160, 160}};
    auto result = FastSAMUtils::computeFastsamMask(outputs.tensors, coefficientOutputs(640, 2), protos, 2, 0.5f, 1, 0.5f, 0.4f, invalid);
    EXPECT_EQ(result.width, 640u);
    EXPECT_EQ(result.height, 640u);
    EXPECT_EQ(result.numMasks, 0u);
    EXPECT_EQ(std::count(result.mask.begin(), result.mask.end(), 255), 640 * 640);

    outputs.cell(0, 10, 10, 2.0f, 0.9f, {0.9f});
    FastSAMUtils::PromptConfig point;
    point.prompt = "point";
    point.points = std::make_pair(84, 84);
    struct Case {
        FastSAMUtils::PromptConfig prompt;
        std::uint64_t prototypes;
        const char* message;
        const Tensor* protos;
    };
    FastSAMUtils::PromptConfig box;
    box.prompt = "bbox";
    // No prototypes over a grid of 2^31 x 2^31: a tensor of no values whose grid the masks were
    // sized by (2^62 cells allocated) before.
    const Tensor noPrototypes{{}, {1, 0, std::uint64_t{1} << 31, std::uint64_t{1} << 31}};
    const Case cases[] = {
        {invalid, 2, "Prompt must be one of 'everything', 'bbox', or 'point'", &protos},
        {box, 2, "FastSAMParser prompt is 'bbox' but no bounding box is set; set it with setBoundingBox().", &protos},
        {point, 2, "FastSAMParser prompt is 'point' but no point label is set; set it with setPointLabel().", &protos},
        {{}, 3, "FastSAM protos output has 2 channels, expected 3 prototypes.", &protos},
        {{}, 0, "FastSAM protos tensor holds no prototypes for its (2147483648, 2147483648) grid; instance masks need at least one.", &noPrototypes},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { FastSAMUtils::computeFastsamMask(outputs.tensors, coefficientOutputs(640, c.prototypes), *c.protos, c.prototypes, 0.5f, 1, 0.5f, 0.4f, c.prompt); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
    point.pointLabel = 1;
    result = FastSAMUtils::computeFastsamMask(outputs.tensors, coefficientOutputs(640, 2), protos, 2, 0.5f, 1, 0.5f, 0.4f, point);
    EXPECT_EQ(result.numMasks, 1u);
    EXPECT_EQ(std::count(result.mask.begin(), result.mask.end(), 0), 32 * 32);  // the 4-cell box at stride 8
}

}  // namespace
