// The decoding steps of the beta parsers on hand-built tensor messages: numbers against numpy
// (softmax, argmax per step, heatmap peaks through unravel_index), storage orders (NHWC and NCHW give
// the same result), and the tables of values and shapes each parser promises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <random>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "beta/engine/ParserEngines.hpp"
#include "betanodes/BetaFixtures.hpp"

namespace zel {
namespace {

using namespace beta;
using namespace beta::engine;
using DT = TensorInfo::DataType;
using SO = TensorInfo::StorageOrder;

// The bytes are copied into a vector, so the result does not depend on the frame afterwards. That
// lets callers pass the temporary frame returned by a decoding call, and lets gtest compare and
// print the contents.
std::vector<std::uint8_t> bytes(const std::shared_ptr<ImgFrame>& frame) {
    const auto data = frame->getData();
    return {data.begin(), data.end()};
}

// Returns the message of a thrown std::exception, or an empty string when the action completes.
// The tables below rely on this: an empty expected error means that decoding must succeed.
// Anything thrown that does not derive from std::exception passes through and fails the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "";
}

// The seed fixes the mt19937 sequence, but the standard leaves the algorithm of
// uniform_real_distribution open, so the floats may differ between standard libraries. Expected
// results are therefore computed from the generated values, or by comparing two decodings of them,
// and never written down as constants.
std::vector<float> randomValues(std::size_t n, unsigned seed, float low = -4.0f, float high = 4.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(n);
    for(auto& v : values) v = distribution(generator);
    return values;
}

// Raw 32-bit floats in host byte order, the layout np.fromfile reads with dtype float32 in the
// Python snippets. The factor 4 is the size of one float.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

/// (N, C, H, W) values re-stored as (N, H, W, C).
std::vector<float> toNhwc(const std::vector<float>& nchw, std::size_t c, std::size_t h, std::size_t w) {
    std::vector<float> out(nchw.size());
    for(std::size_t k = 0; k < c; ++k) {
        for(std::size_t y = 0; y < h; ++y) {
            // The batch size is taken as 1. With c = 2, h = 1, w = 2, the input {a0, a1, b0, b1}
            // becomes {a0, b0, a1, b1}: for k = 1, x = 0 the source index is (1 * 1 + 0) * 2 + 0 =
            // 2 and the target index is 0 * 2 + 1 = 1.
            for(std::size_t x = 0; x < w; ++x) out[(y * w + x) * c + k] = nchw[(k * h + y) * w + x];
        }
    }
    return out;
}

TEST(BetaDecoding, SequenceAgainstNumpyInFp16) {
    constexpr std::size_t Steps = 12;
    constexpr std::size_t Classes = 5;
    auto logits = randomValues(Steps * Classes, 7);
    // Repeats and an ignored class, so that both rules change the result.
    for(std::size_t c = 0; c < Classes; ++c) logits[1 * Classes + c] = logits[0 * Classes + c];
    ClassificationSequenceParserProperties properties;
    properties.classes = {"a", "b", "c", "d", "e"};
    properties.nClasses = 5;
    for(const bool removeDuplicates : {false, true}) {
        ClassificationSequenceParserConfig config;
        config.setIgnoredIndexes({2});
        config.setRemoveDuplicates(removeDuplicates);
        std::string layer;
        const auto result = ClassificationSequenceEngine::process(
            properties, config, test::message({{"seq", {1, Steps, Classes}, logits, DT::FP16, SO::CHW}}), layer, {});
        // The script rounds through float16 because the tensor is sent as FP16. Half-precision
        // values between 2 and 4 are 1/512 apart, so scores from unrounded logits could miss the
        // 1e-6 tolerance. Repeats are judged on the full sequence before class 2 is removed: best
        // classes 0, 0, 2, 0 give "a a", since the ignored step still separates the two runs.
        // Removing class 2 first would leave a single "a". The literal is split in two to splice
        // in Python's True or False.
        const auto answer = test::runPython(std::string(R"(
import numpy as np, sys
x = np.fromfile(sys.argv[1], dtype=np.float32).reshape(12, 5).astype(np.float16).astype(np.float32)
e = np.exp(x - x.max(axis=1, keepdims=True)); p = e / e.sum(axis=1, keepdims=True)
best = p.argmax(axis=1)
keep = np.ones(len(best), bool)
if )") + (removeDuplicates ? "True" : "False") + R"(: keep[1:] = best[1:] != best[:-1]
keep &= best != 2
for i in np.nonzero(keep)[0]: print('abcde'[best[i]], repr(float(p[i, best[i]])))
)",
                                            bytesOf(logits));
        std::string expected;
        // Each class name is followed by one space, the same form the loop over the Python output
        // builds, so one string comparison covers the classes, their number and their order.
        for(std::size_t i = 0; i < result->classes.size(); ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "%s ", result->classes[i].c_str());
            expected += line;
        }
        std::string numpyClasses;
        std::vector<double> numpyScores;
        std::istringstream lines(answer);
        std::string name;
        double score = 0;
        // Reads name and score pairs until the stream ends. If every step was filtered out, the
        // answer is empty and both sides must be empty too.
        while(lines >> name >> score) {
            numpyClasses += name + " ";
            numpyScores.push_back(score);
        }
        EXPECT_EQ(expected, numpyClasses) << answer;
        // A fatal check, because the loop after it indexes both score lists by the same position.
        ASSERT_EQ(numpyScores.size(), result->scores.size());
        for(std::size_t i = 0; i < numpyScores.size(); ++i) EXPECT_NEAR(result->scores[i], numpyScores[i], 1e-6);
    }
    // No classes: refused before the tensor is read.
    ClassificationSequenceParserProperties none;
    std::string layer;
    EXPECT_EQ(errorOf([&] { ClassificationSequenceEngine::process(none, {}, test::message({{"seq", {2, 2}, {0, 1, 0, 1}}}), layer, {}); }),
              "ClassificationSequenceParser: classes must be provided for classification.");
}

// Heatmap peaks: numpy's unravel_index of each channel's argmax, and the same keypoints from NHWC.
TEST(BetaDecoding, HrnetPeaksAgainstNumpyInBothOrders) {
    constexpr std::size_t K = 5, H = 16, W = 12;
    const auto nchw = randomValues(K * H * W, 11, 0.0f, 1.0f);
    HRNetParserProperties properties;
    HRNetParserConfig config;
    // The random scores are never below 0, so a threshold of 0 keeps all five channels and
    // keypoint k stays at index k in the comparisons below.
    config.setScoreThreshold(0.0f);
    std::string layerA;
    std::string layerB;
    const auto a = HRNetEngine::process(properties, config, test::message({{"heat", {1, K, H, W}, nchw, DT::FP32, SO::NCHW}}), layerA, {});
    const auto b = HRNetEngine::process(properties, config, test::message({{"heat", {1, H, W, K}, toNhwc(nchw, K, H, W), DT::FP32, SO::NHWC}}), layerB, {});
    // Coordinates are normalised by the heatmap size, x from the column and y from the row. A flat
    // argmax of 30 in a 16 x 12 map is row 2, column 6, which gives x = 6 / 12 = 0.5 and y = 2 /
    // 16 = 0.125. Three numbers are printed per channel, hence the 3 * k indexing below.
    const auto numpy = test::numbers(test::runPython(R"(
import numpy as np, sys
x = np.fromfile(sys.argv[1], dtype=np.float32).reshape(5, 16, 12)
for k in range(5):
    r, c = np.unravel_index(np.argmax(x[k]), x[k].shape)
    print(repr(c / 12.0), repr(r / 16.0), repr(float(min(1.0, max(0.0, x[k, r, c])))))
)",
                                                     bytesOf(nchw)));
    ASSERT_EQ(numpy.size(), K * 3);
    const auto ka = a->getKeypoints();
    const auto kb = b->getKeypoints();
    ASSERT_EQ(ka.size(), K);
    ASSERT_EQ(kb.size(), K);
    for(std::size_t k = 0; k < K; ++k) {
        EXPECT_NEAR(ka[k].imageCoordinates.x, numpy[3 * k], 1e-6);
        EXPECT_NEAR(ka[k].imageCoordinates.y, numpy[3 * k + 1], 1e-6);
        EXPECT_NEAR(ka[k].confidence, numpy[3 * k + 2], 1e-6);
        // Exact equality, unlike the tolerance against numpy: both storage orders hold the same
        // floats, so the arithmetic on them must not differ either.
        EXPECT_EQ(kb[k].imageCoordinates.x, ka[k].imageCoordinates.x);
        EXPECT_EQ(kb[k].imageCoordinates.y, ka[k].imageCoordinates.y);
        EXPECT_EQ(kb[k].confidence, ka[k].confidence);
    }
    // The threshold keeps a score equal to it; edges touching a dropped keypoint go with it.
    HRNetParserProperties named;
    // The edge from 3 to 40 names a keypoint beyond the five channels. Decoding has to get through
    // it without throwing, whatever the threshold drops.
    named.edges = {{0, 1}, {1, 2}, {3, 40}};
    HRNetParserConfig strict;
    strict.setScoreThreshold(ka[1].confidence);
    std::string layer;
    const auto kept = HRNetEngine::process(named, strict, test::message({{"heat", {1, K, H, W}, nchw}}), layer, {});
    for(const auto& keypoint : kept->getKeypoints()) EXPECT_GE(keypoint.confidence, ka[1].confidence);
    EXPECT_LT(kept->getKeypoints().size(), K + 1);
    // A batch of 2 fails.
    std::vector<float> two(nchw);
    // The values are doubled so that the element count matches the shape with batch size 2. The
    // error then comes from the batch dimension and not from a tensor whose data does not fill its
    // shape.
    two.insert(two.end(), nchw.begin(), nchw.end());
    EXPECT_NE(errorOf([&] { HRNetEngine::process(properties, config, test::message({{"heat", {2, K, H, W}, two}}), layer, {}); }), "");
}

// Only tpMap changes its storage order between the two decodings. The heat tensor is the same in
// both, and the tensors are told apart by the layer names set in the properties.
TEST(BetaDecoding, MlsdNhwcEqualsNchw) {
    constexpr std::size_t C = 16, H = 32, W = 32;
    const auto nchw = randomValues(C * H * W, 3, -3.0f, 3.0f);
    const auto heat = randomValues(H * W, 5, 0.0f, 1.0f);
    MLSDParserProperties properties;
    properties.outputLayerTPMap = "tpMap";
    properties.outputLayerHeat = "heat";
    properties.inputSize = {64, 64};
    MLSDParserConfig config;
    config.setTopK(50);
    config.setDistanceThreshold(1.0f);
    std::string unused;
    const auto a = MLSDEngine::process(properties, config, test::message({{"tpMap", {1, C, H, W}, nchw}, {"heat", {1, 1, H, W}, heat}}), unused, {});
    const auto b = MLSDEngine::process(
        properties, config, test::message({{"tpMap", {1, H, W, C}, toNhwc(nchw, C, H, W), DT::FP32, SO::NHWC}, {"heat", {1, 1, H, W}, heat}}), unused, {});
    // Two empty results would also be equal, so the comparison means something only if the random
    // maps produce at least one line.
    ASSERT_FALSE(a->lines.empty());
    ASSERT_EQ(a->lines.size(), b->lines.size());
    for(std::size_t i = 0; i < a->lines.size(); ++i) {
        EXPECT_EQ(a->lines[i].start.x, b->lines[i].start.x);
        EXPECT_EQ(a->lines[i].end.y, b->lines[i].end.y);
        EXPECT_EQ(a->lines[i].confidence, b->lines[i].confidence);
    }
    MLSDParserProperties unnamed;
    // The start check reports one missing layer at a time, tpMap before heat. Naming the first
    // layer is what brings up the second message.
    EXPECT_EQ(errorOf([&] { MLSDEngine::checkStart(unnamed); }),
              "Output layer containing the tpMap tensor is not set. Please use setOutputLayerTPMap method or correct NN archive.");
    unnamed.outputLayerTPMap = "t";
    EXPECT_EQ(errorOf([&] { MLSDEngine::checkStart(unnamed); }),
              "Output layer containing the heat tensor is not set. Please use setOutputLayerHeat method or correct NN archive.");
}

TEST(BetaDecoding, ImageOutputValuesAndLayouts) {
    ImageOutputParserProperties properties;
    // The lambda writes outputIsBGR into the shared properties on every call, so a run does not
    // depend on the colour setting of the one before it.
    const auto run = [&](const test::Tensor& tensor, bool planar, bool bgr) {
        properties.outputIsBGR = bgr;
        std::string layer;
        DecodeContext context;
        context.planarColour = planar;
        return ImageOutputEngine::process(properties, {}, test::message({tensor}), layer, context);
    };
    // -1, 0 and 1 stretch to 0, 127 and 255; equal values give zeros.
    auto grey = run({"img", {1, 1, 3}, {-1.0f, 0.0f, 1.0f}}, true, true);
    EXPECT_EQ(grey->getType(), ImgFrame::Type::GRAY8) << "one channel is grey whatever the colour settings";
    // The middle value shows that the conversion truncates: (0 - (-1)) / 2 * 255 = 127.5 becomes
    // 127, not 128.
    EXPECT_EQ(bytes(grey), (std::vector<std::uint8_t>{0, 127, 255}));
    EXPECT_EQ(grey->getStride(), 3U);
    EXPECT_EQ(bytes(run({"img", {2, 2, 1}, {7.0f, 7.0f, 7.0f, 7.0f}}, false, false)), (std::vector<std::uint8_t>(4, 0)));

    // Channel-last (H = 2, W = 1, three channels): network channel c of pixel p holds 10p + c.
    const test::Tensor hwc{"img", {2, 1, 3}, {0.0f, 1.0f, 2.0f, 10.0f, 11.0f, 12.0f}};
    // Same stretch as the parser for a minimum of 0 and a maximum of 12, with the fraction cut
    // off: 1 gives 21.25 and becomes 21, 11 gives 233.75 and becomes 233.
    const auto stretch = [](float v) { return static_cast<std::uint8_t>(v / 12.0f * 255.0f); };
    auto interleaved = run(hwc, false, false);
    EXPECT_EQ(interleaved->getType(), ImgFrame::Type::BGR888i);
    EXPECT_EQ(interleaved->getStride(), 3U);
    // With outputIsBGR false the channels of each pixel are reversed, so the first pixel is 42,
    // 21, 0 and the second 255, 233, 212.
    EXPECT_EQ(bytes(interleaved), (std::vector<std::uint8_t>{stretch(2), stretch(1), stretch(0), stretch(12), stretch(11), stretch(10)}))
        << "R, G, B from the network: channel 2 first";
    auto planar = run(hwc, true, true);
    EXPECT_EQ(planar->getType(), ImgFrame::Type::BGR888p);
    // In the planar layout the stride is the row length of one plane, 1 byte here, against 3 for
    // interleaved pixels. A plane takes 1 * 2 = 2 bytes, which puts the three planes at offsets 0,
    // 2 and 4.
    EXPECT_EQ(planar->getStride(), 1U);
    EXPECT_EQ(planar->fb.p1Offset, 0U);
    EXPECT_EQ(planar->fb.p2Offset, 2U);
    EXPECT_EQ(planar->fb.p3Offset, 4U);
    EXPECT_EQ(bytes(planar), (std::vector<std::uint8_t>{stretch(0), stretch(10), stretch(1), stretch(11), stretch(2), stretch(12)}));
    EXPECT_EQ(planar->getWidth(), 1U);
    EXPECT_EQ(planar->getHeight(), 2U);

    // A leading dimension of 1 is dropped, so (1, 3, 2, 2) passes, while a batch of 2 is still
    // counted as 4D. In (4, 4, 4) neither the first nor the last dimension is 1 or 3, so no
    // channel axis can be found.
    const struct {
        std::vector<std::uint32_t> dims;
        std::string error;
    } shapes[] = {
        {{1, 3, 2, 2}, ""},
        {{2, 3, 2, 2}, "Expected 3D output tensor, got 4D."},
        {{4, 3}, "Expected 3D output tensor, got 2D."},
        {{4, 4, 4}, "Unexpected image shape. Expected CHW or HWC, got (4, 4, 4)."},
        {{0, 1, 3}, "Expected a non-empty output tensor."},
    };
    for(const auto& shape : shapes) {
        std::size_t count = 1;
        for(auto d : shape.dims) count *= d;
        EXPECT_EQ(errorOf([&] { run({"img", shape.dims, std::vector<float>(count, 1.0f)}, false, false); }), shape.error);
    }
}

TEST(BetaDecoding, KeypointCoordinates) {
    KeypointParserProperties properties;
    properties.nKeypoints = 3;
    properties.scaleFactor = 256.0f;
    properties.labelNames = {"a", "b", "c"};
    properties.edges = {{0, 1}, {0, 40}};
    std::string layer;
    // Each value is divided by the scale factor and clamped to the range 0 to 1: 128 / 256 = 0.5,
    // 300 / 256 is cut to 1, -5 is raised to 0, and 64 / 256 = 0.25. The message carries two
    // coordinates per keypoint and no scores, so z is 0 and the confidence is -1.
    const auto result = KeypointEngine::process(properties, {}, test::message({{"k", {1, 3, 2}, {128.0f, 300.0f, -5.0f, 0.0f, 256.0f, 64.0f}}}), layer, {});
    const auto keypoints = result->getKeypoints();
    ASSERT_EQ(keypoints.size(), 3U);
    EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.x, 0.5f);
    EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.y, 1.0f);
    EXPECT_FLOAT_EQ(keypoints[1].imageCoordinates.x, 0.0f);
    EXPECT_FLOAT_EQ(keypoints[2].imageCoordinates.y, 0.25f);
    EXPECT_EQ(keypoints[2].imageCoordinates.z, 0.0f);
    for(const auto& keypoint : keypoints) EXPECT_EQ(keypoint.confidence, -1.0f);
    EXPECT_EQ(keypoints[1].labelName, "b");
    EXPECT_EQ(result->getEdges(), (std::vector<Edge>{{0, 1}})) << "an edge beyond the keypoints is left out";

    // The coordinate count is the integer quotient of values by the 3 keypoints. Seven values give
    // 7 / 3 = 2, which passes that check and fails only at the reshape, because 3 * 2 is not 7.
    // Two values give a quotient of 0.
    const struct {
        std::size_t values;
        std::string error;
    } counts[] = {
        {6, ""},
        {9, ""},
        {12, "Expected 2 or 3 coordinates per keypoint, got 4."},
        {7, "Cannot reshape 7 keypoint values into shape (3, 2)."},
        {2, "Expected 2 or 3 coordinates per keypoint, got 0."},
    };
    properties.labelNames.clear();
    properties.edges.clear();
    for(const auto& c : counts) {
        std::string name;
        EXPECT_EQ(errorOf([&] { KeypointEngine::process(properties, {}, test::message({{"k", {static_cast<std::uint32_t>(c.values)}, std::vector<float>(c.values, 1.0f)}}), name, {}); }),
                  c.error);
    }
    properties.nKeypoints.reset();
    EXPECT_EQ(errorOf([&] { KeypointEngine::checkStart(properties); }), "Number of keypoints must be specified!");
}

TEST(BetaDecoding, MapShapesAndScaling) {
    // Of four dimensions, a leading 1 is removed first, which is why (1, 2, 256, 320) is reported
    // as (2, 256, 320). What remains may have its singleton first or last but not in the middle.
    // Two dimensions are always height and width, so (1, 320) is a map one row high. Width and
    // height are 0 in the failing rows and are not read there.
    const struct {
        std::vector<std::uint32_t> dims;
        std::string error;
        std::size_t width;
        std::size_t height;
    } shapes[] = {
        {{1, 1, 256, 320}, "", 320, 256},
        {{256, 320, 1}, "", 320, 256},
        {{1, 256, 320, 1}, "", 320, 256},
        {{256, 320}, "", 320, 256},
        {{1, 320}, "", 320, 1},
        {{1, 1, 320}, "", 320, 1},
        {{2, 256, 320}, "Expected HW, NHW, or HWN with singleton N; got (2, 256, 320).", 0, 0},
        {{1, 2, 256, 320}, "Expected HW, NHW, or HWN with singleton N; got (2, 256, 320).", 0, 0},
        {{256, 320, 3}, "Expected HW, NHW, or HWN with singleton N; got (256, 320, 3).", 0, 0},
        {{256, 1, 320}, "Expected HW, NHW, or HWN with singleton N; got (256, 1, 320).", 0, 0},
        {{320}, "Expected HW, NHW, or HWN with singleton N; got (320,).", 0, 0},
    };
    MapOutputParserProperties properties;
    for(const auto& shape : shapes) {
        std::size_t count = 1;
        for(auto d : shape.dims) count *= d;
        std::string layer;
        std::shared_ptr<Map2D> map;
        EXPECT_EQ(errorOf([&] { map = MapOutputEngine::process(properties, {}, test::message({{"m", shape.dims, std::vector<float>(count, 0.5f)}}), layer, {}); }),
                  shape.error);
        if(shape.error.empty()) {
            EXPECT_EQ(map->getWidth(), shape.width);
            EXPECT_EQ(map->getHeight(), shape.height);
            EXPECT_EQ(MapOutputEngine::created(*map), "MapOutputParser created map message with size " + std::to_string(shape.width) + "x" + std::to_string(shape.height));
        }
    }
    MapOutputParserConfig scaling;
    scaling.setMinMaxScaling(true);
    const auto map = [&](const MapOutputParserConfig& config, const test::Tensor& tensor) {
        std::string layer;
        return MapOutputEngine::process(properties, config, test::message({tensor}), layer, {});
    };
    EXPECT_EQ(map(scaling, {"m", {1, 3}, {2.0f, 4.0f, 6.0f}})->getMap(), (std::vector<float>{0.0f, 0.5f, 1.0f}));
    // A flat map comes through scaling unchanged, where the image parser above turns equal values
    // into zeros.
    EXPECT_EQ(map(scaling, {"m", {1, 3}, {7.0f, 7.0f, 7.0f}})->getMap(), (std::vector<float>{7.0f, 7.0f, 7.0f}));
    EXPECT_EQ(map({}, {"m", {1, 3}, {2.0f, 4.0f, 6.0f}})->getMap(), (std::vector<float>{2.0f, 4.0f, 6.0f}));
    // An empty map has no minimum or maximum, so scaling refuses it. Without scaling the same
    // tensor is accepted and keeps its 5 x 0 size.
    EXPECT_EQ(errorOf([&] { map(scaling, {"m", {0, 5}, {}}); }), "Cannot min-max scale an empty map.");
    const auto empty = map({}, {"m", {0, 5}, {}});
    EXPECT_EQ(empty->getWidth(), 5U);
    EXPECT_EQ(empty->getHeight(), 0U);
}

TEST(BetaDecoding, LaneStartChecks) {
    LaneDetectionParserProperties properties;
    // Properties are captured by reference, so each call sees the settings made so far. The checks
    // run in a fixed order, and filling in one setting exposes the next message. The row anchors
    // may outnumber the points per lane: 18 anchors fail for 20 points and pass for 3.
    const auto check = [&] { return errorOf([&] { LaneDetectionEngine::checkStart(properties); }); };
    EXPECT_EQ(check(), "Row anchors must be specified!");
    properties.rowAnchors.assign(18, 100);
    EXPECT_EQ(check(), "Griding number must be specified!");
    properties.gridingNum = 4;
    EXPECT_EQ(check(), "Number of points per lane must be specified!");
    properties.clsNumPerLane = 20;
    EXPECT_EQ(check(), "Input size must be specified! Configure it from a full NNArchive or with setInputSize().");
    properties.inputSize = std::make_pair(800u, 288u);
    EXPECT_EQ(check(), "Expected at least clsNumPerLane = 20 row anchors, got 18 row anchors.");
    properties.clsNumPerLane = 3;
    EXPECT_EQ(check(), "");
    // (1, griding + 1, 3 points, 4 lanes): every lane's best cell is "no lane" except lane 1.
    std::vector<float> values(5 * 3 * 4, 0.0f);
    for(std::size_t point = 0; point < 3; ++point) {
        // The index follows the (cell, point, lane) layout; point 1 of lane 2 is at (4 * 3 + 1) *
        // 4 + 2 = 54. Cell 4 is the extra one after the gridingNum = 4 real cells, and it gets the
        // highest value for all 4 lanes at each point.
        for(std::size_t lane = 0; lane < 4; ++lane) values[(4 * 3 + point) * 4 + lane] = 9.0f;
    }
    std::string layer;
    const auto clusters = LaneDetectionEngine::process(properties, {}, test::message({{"lanes", {1, 5, 3, 4}, values}}), layer, {});
    // The number of clusters follows the lane dimension of the tensor, even though the extra cell
    // wins everywhere.
    ASSERT_EQ(clusters->clusters.size(), 4U);
    EXPECT_EQ(LaneDetectionEngine::created(*clusters), "LaneDetectionParser created message with 4 clusters");
}

// FastSAM: outputs picked by name (sorted, mask names filtered), prototypes reordered to NCHW from
// whatever order they are stored in; one detected cell gives one mask.
TEST(BetaDecoding, FastSamNamesAndOrders) {
    constexpr std::uint32_t P = 2;
    std::vector<test::Tensor> tensors;
    for(const std::uint32_t grid : {8u, 4u, 2u}) {
        const char* suffix = grid == 8 ? "0" : grid == 4 ? "1" : "2";
        // Six channels per cell: four box distances, the confidence and the score of the single
        // class.
        std::vector<float> yolo(6 * grid * grid, 0.0f);
        std::vector<float> coefficients(P * grid * grid, 0.0f);
        if(grid == 8) {
            // Cell (row 3, column 3): distances 1, confidence 0.9, class score 0.9; coefficients 4, 0.
            const std::uint32_t plane = grid * grid, n = 3 * grid + 3;
            // Values are stored channel by channel, so the cell index n = 3 * 8 + 3 = 27 is offset
            // by whole planes of 64; the confidence lands at 4 * 64 + 27 = 283.
            for(std::uint32_t c = 0; c < 4; ++c) yolo[c * plane + n] = 1.0f;
            yolo[4 * plane + n] = 0.9f;
            yolo[5 * plane + n] = 0.9f;
            // Only prototype 0 gets a weight. The combined mask value is 4 * 1 = 4 in the top-left
            // quarter and 4 * -1 = -4 elsewhere, so its sign decides which pixels can belong to
            // the instance.
            coefficients[n] = 4.0f;
        }
        tensors.push_back({std::string("yolo_") + suffix, {1, 6, grid, grid}, yolo});
        tensors.push_back({std::string("mask_") + suffix, {1, P, grid, grid}, coefficients});
    }
    // Prototype 0 is positive in the top-left quarter of the 16 x 16 grid, prototype 1 everywhere negative.
    std::vector<float> protos(P * 16 * 16, -1.0f);
    for(std::uint32_t y = 0; y < 8; ++y) {
        for(std::uint32_t x = 0; x < 8; ++x) protos[y * 16 + x] = 1.0f;
    }
    FastSAMParserProperties properties;
    properties.numClasses = 1;
    // The names are given out of order, so matching each grid with its mask coefficients must not
    // rely on the order in this list.
    properties.yoloOutputs = {"yolo_2", "yolo_0", "yolo_1"};
    FastSAMParserConfig config;
    config.setConfidenceThreshold(0.5f);
    // Works on a copy of the tensors, so each call adds its own prototypes, and starts with a
    // fresh RunState. The unrelated tensor must be ignored. Properties are captured by reference,
    // which is how clearing yoloOutputs further down takes effect.
    const auto decode = [&](const test::Tensor& prototypes) {
        auto all = tensors;
        all.push_back(prototypes);
        all.push_back({"unrelated", {1}, {0.0f}});
        std::string unused;
        FastSAMEngine::RunState run;
        return FastSAMEngine::process(properties, config, test::message(all), unused, {}, run);
    };
    const auto nchw = decode({"protos_output", {1, P, 16, 16}, protos});
    EXPECT_EQ(FastSAMEngine::created(*nchw), "FastSAMParser created segmentation message with 1 masks");
    EXPECT_EQ(nchw->getWidth(), 64U);
    EXPECT_EQ(nchw->getHeight(), 64U);
    const auto reference = nchw->getMaskData();
    // The mask holds the instance index, 0 for the only one here, and 255 for background.
    EXPECT_GT(std::count(reference.begin(), reference.end(), 0), 0) << "the instance covers part of the picture";
    EXPECT_GT(std::count(reference.begin(), reference.end(), 255), 0);
    EXPECT_EQ(decode({"protos_output", {P, 16, 16}, protos, DT::FP32, SO::CHW})->getMaskData(), reference) << "CHW becomes NCHW";
    EXPECT_EQ(decode({"protos_output", {1, 16, 16, P}, toNhwc(protos, P, 16, 16), DT::FP32, SO::NHWC})->getMaskData(), reference) << "NHWC becomes NCHW";

    properties.yoloOutputs.clear();
    EXPECT_EQ(errorOf([&] { decode({"protos_output", {1, P, 16, 16}, protos}); }), "FastSAMParser requires at least one YOLO output tensor.");
}

// A byte mask tells 255 instances from the background: the rest are left out, and a run says so once,
// with the count of the first message that had more, however many such messages follow.
TEST(BetaDecoding, FastSamReportsInstancesBeyondTheMaskOncePerRun) {
    // Three grids; every cell of the 20 x 20 one holds a small box: 400 instances that no suppression
    // merges, of which the decoder keeps its 300 best. The coarser grids detect nothing.
    constexpr std::uint32_t Grid = 20, P = 1;
    std::vector<test::Tensor> tensors;
    for(const std::uint32_t grid : {Grid, Grid / 2, Grid / 4}) {
        const std::uint32_t plane = grid * grid;
        std::vector<float> yolo(6 * plane, 0.0f);
        // The grid test in the loop condition leaves the two coarser grids at zero, so their
        // confidences stay below the 0.5 threshold.
        for(std::uint32_t n = 0; grid == Grid && n < plane; ++n) {
            for(std::uint32_t c = 0; c < 4; ++c) yolo[c * plane + n] = 0.25f;
            yolo[4 * plane + n] = 0.9f;
            yolo[5 * plane + n] = 0.9f;
        }
        // Two tensors are added per grid, so the sizes 0, 2 and 4 give the suffixes 0, 1 and 2.
        // The suffix has to be taken before the first push of each round.
        const std::string suffix = std::to_string(tensors.size() / 2);
        tensors.push_back({"yolo_" + suffix, {1, 6, grid, grid}, yolo});
        tensors.push_back({"mask_" + suffix, {1, P, grid, grid}, std::vector<float>(P * plane, 4.0f)});
    }
    tensors.push_back({"protos_output", {1, P, 2 * Grid, 2 * Grid}, std::vector<float>(P * 4 * Grid * Grid, 1.0f)});
    FastSAMParserProperties properties;
    properties.numClasses = 1;
    properties.yoloOutputs = {"yolo_0", "yolo_1", "yolo_2"};
    FastSAMParserConfig config;
    config.setConfidenceThreshold(0.5f);
    config.setIouThreshold(0.9f);
    // The loop below passes no config to state.process; the thresholds reach the decoder through
    // initialConfig, so they must be set before this assignment.
    properties.initialConfig = config;

    std::ostringstream lines;
    auto logger = std::make_shared<spdlog::logger>("fastsam", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    // Only the message text is written, without time or level, so the captured output can be
    // compared as a whole. The context holds a plain pointer, and the shared pointer above keeps
    // the logger alive through both runs.
    logger->set_pattern("%v");
    DecodeContext context;
    context.logger = logger.get();
    // The decoder keeps 300 of the 400 boxes and the mask takes 255, which leaves 300 - 255 = 45.
    // Message 7 is the first sequence number of each run.
    const std::string warning = "FastSAMParser can encode at most 255 instances in SegmentationMask; ignoring 45 instances of message 7 (reported once per run).\n";
    for(int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        lines.str("");
        // A new LoopState stands for a new run and makes the warning possible again. The stream is
        // emptied first, so the second pass is compared with its own output only.
        LoopState<FastSAMEngine> state(properties);
        for(std::int64_t sequence = 7; sequence < 10; ++sequence) {
            const auto mask = state.process(properties, test::message(tensors, sequence), context);
            EXPECT_EQ(FastSAMEngine::created(*mask), "FastSAMParser created segmentation message with 255 masks");
            const auto data = mask->getMaskData();
            // Indexes run from 0 to 254 and 255 stays reserved for background, which is where the
            // limit of 255 instances comes from.
            EXPECT_GT(std::count(data.begin(), data.end(), 254), 0) << "the last instance kept has index 254";
        }
        EXPECT_EQ(lines.str(), warning) << "once per run, with the count of the first message";
    }
}

}  // namespace
}  // namespace zel
