// Beta parsers placed on an emulated QEL4 device, each checked against numpy (python3-numpy) decoding
// the stored tensors as the parser's documentation states it, never against the library's decoding:
// the HRNet parser (first peak per channel-first heat map, score clamped to 0..1, kept from the
// threshold up, edges renumbered), the SuperAnimal parser (the same on channel-last maps, the peak
// cell's centre and its raw value), the regression parser (every value as stored, dequantised), the
// classification parser (softmax unless the scores are probabilities, ranked, ties in tensor order),
// the image output parser (the value range stretched onto bytes, laid out as grey or interleaved
// B, G, R), the map output parser (the shape reduced to height and width, min-max scaling, also
// switched on by a configuration sent to the running parser), the keypoint parsers' thresholds
// changed the same way, and the FastSAM parser's box and point prompts (the instance that overlaps
// a box best, the instances under a point added or taken away).
// Each case is a parser of its own in one pipeline; the tensors are stored as float32, float16 or
// quantised bytes, which numpy reads back itself.
#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "betanodes/FastSamReference.hpp"
#include "betanodes/ParserDeviceFixture.hpp"
#include "support/Oracle.hpp"
#include "support/TestUtil.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ClassificationParser.hpp"
#include "zelvio/beta/node/FastSAMParser.hpp"
#include "zelvio/beta/node/HRNetParser.hpp"
#include "zelvio/beta/node/ImageOutputParser.hpp"
#include "zelvio/beta/node/MapOutputParser.hpp"
#include "zelvio/beta/node/RegressionParser.hpp"
#include "zelvio/beta/node/SuperAnimalParser.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"
#include "zelvio/pipeline/datatype/Predictions.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"

namespace zel {
namespace {

using test::bytesOf;
using test::floatText;
using DataType = TensorInfo::DataType;

/// One parser of a test: how it is set up, and the message it decodes.
template <typename Parser>
struct ParserRun {
    std::function<void(Parser&)> setup;
    std::shared_ptr<NNData> message;
};

class BetaFamilyNumpyOnDevice : public test::ParserDevice {
   protected:
    /// Every run on a parser of its own in one pipeline on the device; the result of each, in order
    /// (null where none came).
    template <typename Result, typename Parser>
    std::vector<std::shared_ptr<Result>> decodeOnDevice(const std::vector<ParserRun<Parser>>& runs) {
        Pipeline pipeline(device_);
        std::vector<std::shared_ptr<Parser>> parsers;
        std::vector<std::shared_ptr<InputQueue>> inputs;
        std::vector<std::shared_ptr<MessageQueue>> outputs;
        for(const auto& run : runs) {
            auto parser = pipeline.create<Parser>();
            run.setup(*parser);
            inputs.push_back(parser->input.createInputQueue());
            outputs.push_back(parser->out.createOutputQueue());
            parsers.push_back(parser);
        }
        pipeline.start();
        for(const auto& parser : parsers) EXPECT_FALSE(parser->runOnHost()) << "decoded on the device";
        for(std::size_t i = 0; i < runs.size(); ++i) inputs[i]->send(runs[i].message);
        std::vector<std::shared_ptr<Result>> results;
        for(std::size_t i = 0; i < runs.size(); ++i) {
            results.push_back(test::nextMessage<Result>(*outputs[i], 2 * test::patience()));
            EXPECT_TRUE(results.back()) << "run " << i << "\n" << emulator_->log();
        }
        pipeline.stop();
        return results;
    }
};

/// The numpy lines that read the stored tensor back as float32 in `v`: float16 storage rounds
/// each value to half precision, quantised bytes are rounded, clipped and dequantised.
std::string readStored(const test::Tensor& tensor) {
    std::string text = "v = np.fromfile(sys.argv[1], dtype='<f4')\n";
    if(tensor.type == DataType::FP16) text += "v = v.astype(np.float16).astype(np.float32)\n";
    if(tensor.type == DataType::U8F) {
        text += "scale, zp = np.float32(" + floatText(tensor.scale) + "), np.float32(" + floatText(tensor.zeroPoint) + ")\n";
        text += "v = ((np.clip(np.round(v / scale + zp), 0, 255).astype(np.uint8).astype(np.float32) - zp) * scale).astype(np.float32)\n";
    }
    return text;
}

std::string pythonList(const std::vector<std::string>& names) {
    std::string text = "[";
    for(const auto& name : names) text += "'" + name + "',";
    return text + "]";
}

std::string pythonList(const std::vector<Edge>& edges) {
    std::string text = "[";
    for(const auto& edge : edges) text += "(" + std::to_string(edge[0]) + ", " + std::to_string(edge[1]) + "),";
    return text + "]";
}

/// The numpy lines that build the keypoint message from `xs`, `ys` and `scores` (one per keypoint)
/// with threshold `thr`, `labels` and `edges`: keypoints from the threshold up keep their order,
/// edges between two kept keypoints are renumbered, and each is printed as "k x y score name" or
/// "e first second".
const char* const KeypointMessage = R"(
kept = {}
for k in range(len(scores)):
    if scores[k] < thr: continue
    kept[k] = len(kept)
    print('k', repr(float(xs[k])), repr(float(ys[k])), repr(float(scores[k])), labels[k] if labels else '-')
for a, b in edges:
    if a in kept and b in kept: print('e', kept[a], kept[b])
)";

/// Keypoints and edges as the numpy script printed them.
struct ExpectedKeypoints {
    std::vector<Keypoint> keypoints;
    std::vector<Edge> edges;
};

ExpectedKeypoints parseKeypoints(const std::string& output) {
    ExpectedKeypoints expected;
    std::istringstream lines(output);
    for(std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if(tag == "k") {
            double x = 0, y = 0, score = 0;
            std::string name;
            words >> x >> y >> score >> name;
            Keypoint keypoint;
            keypoint.imageCoordinates = {static_cast<float>(x), static_cast<float>(y), 0.0f};
            keypoint.confidence = static_cast<float>(score);
            keypoint.labelName = name == "-" ? "" : name;
            expected.keypoints.push_back(keypoint);
        } else if(tag == "e") {
            Edge edge{};
            words >> edge[0] >> edge[1];
            expected.edges.push_back(edge);
        }
    }
    return expected;
}

void expectKeypoints(const beta::Keypoints& got, const ExpectedKeypoints& expected) {
    const auto keypoints = got.getKeypoints();
    ASSERT_EQ(keypoints.size(), expected.keypoints.size());
    for(std::size_t k = 0; k < keypoints.size(); ++k) {
        SCOPED_TRACE("keypoint " + std::to_string(k));
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.x, expected.keypoints[k].imageCoordinates.x);
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.y, expected.keypoints[k].imageCoordinates.y);
        EXPECT_EQ(keypoints[k].imageCoordinates.z, 0.0f);
        EXPECT_FLOAT_EQ(keypoints[k].confidence, expected.keypoints[k].confidence);
        EXPECT_EQ(keypoints[k].labelName, expected.keypoints[k].labelName);
    }
    EXPECT_EQ(got.getEdges(), expected.edges);
}

/// Channel-first heat maps with planted peaks, in storage order for `nhwc`.
std::vector<float> hrnetHeatmaps(int keypoints, int height, int width, bool nhwc) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> background(-0.3f, 0.45f), negative(-0.9f, -0.25f), free(0.0f, 0.95f);
    std::vector<float> maps(static_cast<std::size_t>(keypoints * height * width));
    const auto at = [&](int k, int row, int col) -> float& { return maps[static_cast<std::size_t>((k * height + row) * width + col)]; };
    for(int k = 0; k < keypoints; ++k) {
        for(int p = 0; p < height * width; ++p) at(k, p / width, p % width) = k == 1 ? negative(random) : k == 5 ? free(random) : background(random);
    }
    at(0, 6, 2) = 1.4f;   // clamped to 1
    at(2, 5, 9) = 0.8f;   // two equal peaks: the first in row-major order wins
    at(2, 1, 3) = 0.8f;
    at(3, 7, 11) = 0.5f;  // at the threshold: kept
    at(4, 0, 10) = 0.49f; // just below it: dropped
    if(!nhwc) return maps;
    std::vector<float> stored(maps.size());
    for(int k = 0; k < keypoints; ++k) {
        for(int p = 0; p < height * width; ++p) stored[static_cast<std::size_t>(p * keypoints + k)] = maps[static_cast<std::size_t>(k * height * width + p)];
    }
    return stored;
}

/// numpy's keypoints of the HRNet heat maps in `tensor` (K maps of H x W, channel-first unless
/// stored channel-last): the first peak of each map at its cell's corner over the map's size, its
/// score clamped to 0..1, kept from `threshold` up.
ExpectedKeypoints hrnetReference(const test::Tensor& tensor, int K, int H, int W, float threshold, const std::vector<std::string>& labels, const std::vector<Edge>& edges) {
    const bool nhwc = tensor.order == TensorInfo::StorageOrder::NHWC;
    const std::string script = "import sys, numpy as np\nK, H, W = " + std::to_string(K) + ", " + std::to_string(H) + ", " + std::to_string(W) + "\n" +
                               readStored(tensor) + (nhwc ? "v = v.reshape(H, W, K).transpose(2, 0, 1)\n" : "v = v.reshape(K, H, W)\n") + R"(
xs, ys, scores = [], [], []
for k in range(K):
    flat = v[k].reshape(-1)
    p = int(np.argmax(flat))
    row, col = divmod(p, W)
    xs.append(np.float32(col) / np.float32(W))
    ys.append(np.float32(row) / np.float32(H))
    scores.append(min(max(float(flat[p]), 0.0), 1.0))
thr = )" + floatText(threshold) + "\nlabels = " + pythonList(labels) + "\nedges = " + pythonList(edges) + "\n" + KeypointMessage;
    return parseKeypoints(test::runPython(script, bytesOf(tensor.values)));
}

TEST_F(BetaFamilyNumpyOnDevice, HRNetPeaksOfChannelFirstHeatmaps) {
    // Keypoint 0 peaks above 1, keypoint 1 below 0 everywhere, keypoint 2 twice at the same value,
    // keypoint 3 exactly at 0.5, keypoint 4 just under it; 8 x 12 maps tell rows from columns.
    constexpr int K = 6, H = 8, W = 12;
    struct Case {
        const char* why;
        float threshold;
        bool nhwc;
        DataType type;
        std::vector<std::string> labels;
        std::vector<Edge> edges;
    };
    const std::vector<std::string> names = {"nose", "neck", "hip", "knee", "foot", "hand"};
    const Case cases[] = {
        {"threshold 0.5 on float32 maps: the peak at it kept, the one under it and the negative map dropped with their edges",
         0.5f,
         false,
         DataType::FP32,
         names,
         {{0, 1}, {0, 3}, {3, 5}, {2, 4}, {5, 40}, {2, 0}}},
        {"threshold 0 on half-precision maps stored channel-last: every keypoint", 0.0f, true, DataType::FP16, {}, {{0, 1}, {1, 2}, {4, 5}}},
        {"threshold 1: only the peak clamped to 1, named by a list that covers it alone", 1.0f, false, DataType::FP32, {"only"}, {{0, 3}}},
    };
    std::vector<ParserRun<beta::node::HRNetParser>> runs;
    std::vector<test::Tensor> tensors;
    for(const auto& c : cases) {
        test::Tensor tensor{"heat",
                            c.nhwc ? std::vector<std::uint32_t>{1, H, W, K} : std::vector<std::uint32_t>{1, K, H, W},
                            hrnetHeatmaps(K, H, W, c.nhwc),
                            c.type,
                            c.nhwc ? TensorInfo::StorageOrder::NHWC : TensorInfo::StorageOrder::NCHW};
        tensors.push_back(tensor);
        runs.push_back({[c](beta::node::HRNetParser& parser) {
                            parser.setOutputLayerName("heat");
                            parser.setScoreThreshold(c.threshold);
                            parser.setLabelNames(c.labels);
                            parser.setEdges(c.edges);
                        },
                        test::message({tensor}, 21)});
    }
    const auto results = decodeOnDevice<beta::Keypoints>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 21);
        const auto expected = hrnetReference(tensors[i], K, H, W, c.threshold, c.labels, c.edges);
        ASSERT_FALSE(expected.keypoints.empty());
        expectKeypoints(*results[i], expected);
    }
}

/// numpy's keypoints of the channel-last heat maps in `tensor` (H x W cells, K channels): the centre
/// of each channel's first maximal cell, in double precision through the scale factor, with the
/// cell's raw value as its score, kept from `threshold` up.
ExpectedKeypoints superAnimalReference(const test::Tensor& tensor, int H, int W, int K, float scaleFactor, float threshold, const std::vector<std::string>& labels,
                                       const std::vector<Edge>& edges) {
    const std::string script = "import sys, numpy as np\nH, W, K = " + std::to_string(H) + ", " + std::to_string(W) + ", " + std::to_string(K) +
                               "\nsf = float(np.float32(" + floatText(scaleFactor) + "))\n" + readStored(tensor) + R"(
v = v.reshape(H * W, K)
xs, ys, scores = [], [], []
sx, sy = sf / W, sf / H
for k in range(K):
    p = int(np.argmax(v[:, k]))
    row, col = divmod(p, W)
    xs.append(np.float32((col * sx + 0.5 * sx) / sf))
    ys.append(np.float32((row * sy + 0.5 * sy) / sf))
    scores.append(float(v[p, k]))
thr = )" + floatText(threshold) + "\nlabels = " + pythonList(labels) + "\nedges = " + pythonList(edges) + "\n" + KeypointMessage;
    return parseKeypoints(test::runPython(script, bytesOf(tensor.values)));
}

/// Channel-last maps of noise between 0 and 0.9: channel 0 peaks at 1, channel 1 is all zeros,
/// channel 3 stays under 0.45 but for one cell at exactly 0.5.
std::vector<float> superAnimalHeatmaps(int height, int width, int keypoints) {
    const int H = height, W = width, K = keypoints;
    std::mt19937 random(23);
    std::uniform_real_distribution<float> unit(0.0f, 0.9f);
    std::vector<float> maps(static_cast<std::size_t>(H * W * K));
    for(float& v : maps) v = unit(random);
    for(int p = 0; p < H * W; ++p) {
        maps[static_cast<std::size_t>(p * K + 1)] = 0.0f;
        maps[static_cast<std::size_t>(p * K + 3)] = std::min(maps[static_cast<std::size_t>(p * K + 3)], 0.45f);
    }
    maps[static_cast<std::size_t>((4 * W + 7) * K + 3)] = 0.5f;
    maps[static_cast<std::size_t>((2 * W + 1) * K + 0)] = 1.0f;
    return maps;
}

TEST_F(BetaFamilyNumpyOnDevice, SuperAnimalPeaksOfChannelLastHeatmaps) {
    // 6 x 10 maps, channels last: channel 1 holds nothing but zeros (its keypoint is the first
    // cell's centre with confidence 0), channel 3 peaks at exactly 0.5.
    constexpr int H = 6, W = 10, K = 5;
    const std::vector<float> maps = superAnimalHeatmaps(H, W, K);
    // Quantised storage: codes 10..255 over 0..1, so many cells tie and the first one wins.
    std::vector<float> codes(maps.size());
    for(std::size_t i = 0; i < maps.size(); ++i) codes[i] = std::round(maps[i] * 245.0f) / 245.0f;
    struct Case {
        const char* why;
        float threshold;
        float scaleFactor;
        DataType type;
        std::vector<float> values;
        std::vector<std::string> labels;
        std::vector<Edge> edges;
    };
    const std::vector<std::string> names = {"nose", "eye", "ear", "paw", "tail"};
    const Case cases[] = {
        {"threshold 0.5 on float32 maps: the empty channel and those under 0.5 dropped, edges renumbered",
         0.5f,
         256.0f,
         DataType::FP32,
         maps,
         names,
         {{0, 1}, {0, 3}, {3, 4}, {2, 0}, {4, 9}}},
        {"threshold 0 on half-precision maps with an odd scale factor: every channel, the empty one at the first cell", 0.0f, 7.3f, DataType::FP16, maps, {}, {{1, 2}}},
        {"threshold 0.3 on quantised bytes: ties resolved to the first cell", 0.3f, 128.0f, DataType::U8F, codes, names, {{0, 4}, {2, 3}}},
    };
    std::vector<ParserRun<beta::node::SuperAnimalParser>> runs;
    std::vector<test::Tensor> tensors;
    for(const auto& c : cases) {
        test::Tensor tensor{"heatmaps", {1, H, W, K}, c.values, c.type, TensorInfo::StorageOrder::NHWC};
        if(c.type == DataType::U8F) {
            tensor.scale = 1.0f / 245.0f;
            tensor.zeroPoint = 10.0f;
        }
        tensors.push_back(tensor);
        runs.push_back({[c](beta::node::SuperAnimalParser& parser) {
                            parser.setOutputLayerName("heatmaps");
                            parser.setScoreThreshold(c.threshold);
                            parser.setScaleFactor(c.scaleFactor);
                            parser.setNumKeypoints(17);  // the tensor's channels count, not this
                            parser.setLabelNames(c.labels);
                            parser.setEdges(c.edges);
                        },
                        test::message({tensor}, 22)});
    }
    const auto results = decodeOnDevice<beta::Keypoints>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 22);
        const auto expected = superAnimalReference(tensors[i], H, W, K, c.scaleFactor, c.threshold, c.labels, c.edges);
        ASSERT_FALSE(expected.keypoints.empty());
        expectKeypoints(*results[i], expected);
    }
}

TEST_F(BetaFamilyNumpyOnDevice, RegressionValuesAsStored) {
    struct Case {
        const char* why;
        test::Tensor tensor;
    };
    const Case cases[] = {
        {"a row of float32 values", {"value", {1, 4}, {1.5f, -2.0f, 3.25f, 1e-3f}}},
        {"half precision without a batch entry: each value rounded to half",
         {"value", {9}, {0.1f, -0.2f, 1.0f / 3.0f, 65.0f, -1e-4f, 12345.678f, 0.0f, -7.75f, 2.0e-7f}, DataType::FP16}},
        {"quantised bytes with singleton dimensions around: dequantised", {"value", {1, 6, 1}, {-25.0f, -3.5f, 0.0f, 0.25f, 31.75f, 38.75f}, DataType::U8F, TensorInfo::StorageOrder::NCHW, 0.25f, 100.0f}},
        {"no values: no predictions", {"value", {1, 0}, {}}},
    };
    std::vector<ParserRun<beta::node::RegressionParser>> runs;
    for(const auto& c : cases) runs.push_back({[](beta::node::RegressionParser& parser) { parser.setOutputLayerName("value"); }, test::message({c.tensor}, 31)});
    const auto results = decodeOnDevice<beta::Predictions>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 31);
        const std::string script = "import sys, numpy as np\n" + readStored(c.tensor) + "print(len(v), ' '.join(repr(float(x)) for x in v))\n";
        const auto expected = test::numbers(test::runPython(script, bytesOf(c.tensor.values)));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(expected[0], static_cast<double>(c.tensor.values.size()));
        const auto& predictions = results[i]->predictions;
        ASSERT_EQ(predictions.size() + 1, expected.size());
        for(std::size_t v = 0; v < predictions.size(); ++v) EXPECT_EQ(predictions[v].prediction, static_cast<float>(expected[v + 1])) << "value " << v;
    }
}

TEST_F(BetaFamilyNumpyOnDevice, ClassificationRankedProbabilities) {
    const std::vector<std::string> eight = {"a", "b", "c", "d", "e", "f", "g", "h"};
    struct Case {
        const char* why;
        bool isSoftmax;
        test::Tensor tensor;
        std::vector<std::string> classes;
    };
    const Case cases[] = {
        {"raw float32 scores through softmax; classes c and f tie and keep their order",
         false,
         {"scores", {1, 8}, {0.3f, -1.2f, 2.5f, 0.9f, -0.4f, 2.5f, 1.7f, -3.0f}},
         eight},
        {"probabilities in half precision kept as they are (summing to 0.95)", true, {"scores", {1, 5}, {0.05f, 0.4f, 0.1f, 0.25f, 0.15f}, DataType::FP16}, {"v", "w", "x", "y", "z"}},
        {"quantised raw scores, dequantised before softmax",
         false,
         {"scores", {1, 8, 1, 1}, {-3.2f, 0.8f, 4.4f, 1.2f, -0.1f, 6.3f, 2.0f, 0.0f}, DataType::U8F, TensorInfo::StorageOrder::NCHW, 0.1f, 128.0f},
         eight},
    };
    std::vector<ParserRun<beta::node::ClassificationParser>> runs;
    for(const auto& c : cases) {
        runs.push_back({[&c](beta::node::ClassificationParser& parser) {
                            parser.setOutputLayerName("scores");
                            parser.setClasses(c.classes);
                            parser.setSoftmax(c.isSoftmax);
                        },
                        test::message({c.tensor, {"other", {2}, {5.0f, 6.0f}}}, 32)});
    }
    const auto results = decodeOnDevice<beta::Classifications>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 32);
        // exp in float32 after subtracting the maximum, the sum in float64, the quotient rounded to
        // float32; then the classes by falling probability, ties in tensor order.
        const std::string script = "import sys, numpy as np\n" + readStored(c.tensor) + "softmax = " + (c.isSoftmax ? "False" : "True") + R"(
if softmax:
    e = np.exp(v - v.max()).astype(np.float32)
    v = (e.astype(np.float64) / e.astype(np.float64).sum()).astype(np.float32)
for i in sorted(range(len(v)), key=lambda i: -v[i]):
    print(i, repr(float(v[i])))
)";
        std::istringstream lines(test::runPython(script, bytesOf(c.tensor.values)));
        std::vector<std::string> classes;
        std::vector<float> scores;
        for(std::size_t index; lines >> index;) {
            double score = 0;
            lines >> score;
            classes.push_back(c.classes.at(index));
            scores.push_back(static_cast<float>(score));
        }
        ASSERT_EQ(classes.size(), c.classes.size());
        EXPECT_EQ(results[i]->classes, classes);
        ASSERT_EQ(results[i]->scores.size(), scores.size());
        for(std::size_t k = 0; k < scores.size(); ++k) EXPECT_FLOAT_EQ(results[i]->scores[k], scores[k]) << "rank " << k;
    }
}

/// The dimensions as a Python list.
std::string pythonDims(const std::vector<std::uint32_t>& dims) {
    std::string text = "[";
    for(const auto d : dims) text += std::to_string(d) + ",";
    return text + "]";
}

/// Uniform values in [low, high), seeded.
std::vector<float> uniform(std::size_t count, float low, float high, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(low, high);
    std::vector<float> values(count);
    for(float& v : values) v = value(random);
    return values;
}

// A result that is a picture of the network's output grid, here smaller than the 64 x 48 input the
// tensors' message states: its transformation has the result's size, and each of its pixels maps back
// to the point of the input it covers (x * 64 / width, y * 48 / height).
void expectOverTheInput(const ImgTransformation& transformation, std::size_t width, std::size_t height) {
    EXPECT_EQ(transformation.getSize(), (std::pair<std::size_t, std::size_t>(width, height)));
    EXPECT_EQ(transformation.getSourceSize(), (std::pair<std::size_t, std::size_t>(64, 48)));
    for(const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {width / 2, height / 2}, {width - 1, height - 1}}) {
        const auto onInput = transformation.invTransformPoint(Point2f(static_cast<float>(x), static_cast<float>(y)));
        EXPECT_NEAR(onInput.x, x * 64.0 / width, 1e-3) << "pixel " << x << ", " << y;
        EXPECT_NEAR(onInput.y, y * 48.0 / height, 1e-3) << "pixel " << x << ", " << y;
    }
}

TEST_F(BetaFamilyNumpyOnDevice, ImageOutputStretchedIntoInterleavedFrames) {
    struct Case {
        const char* why;
        bool outputIsBgr;
        test::Tensor tensor;
    };
    const Case cases[] = {
        {"channel-first float32 colour in R, G, B: the bytes reversed per pixel", false, {"img", {1, 3, 5, 7}, uniform(105, -4.0f, 9.0f, 1)}},
        {"channel-last half-precision colour already in B, G, R", true, {"img", {5, 7, 3}, uniform(105, -1.0f, 1.0f, 2), DataType::FP16}},
        {"(3, 3, 3) is read channel-first", false, {"img", {3, 3, 3}, uniform(27, 0.0f, 50.0f, 3)}},
        {"channel-first grey from quantised bytes", true, {"img", {1, 5, 7}, uniform(35, -10.0f, 10.0f, 4), DataType::U8F, TensorInfo::StorageOrder::NCHW, 0.1f, 100.0f}},
        {"channel-last grey, the BGR setting ignored", false, {"img", {5, 7, 1}, uniform(35, 100.0f, 100.5f, 5)}},
        {"all values equal: every byte 0", false, {"img", {4, 6, 1}, std::vector<float>(24, 0.7f)}},
    };
    std::vector<ParserRun<beta::node::ImageOutputParser>> runs;
    for(const auto& c : cases) {
        runs.push_back({[&c](beta::node::ImageOutputParser& parser) {
                            parser.setOutputLayerName("img");
                            parser.setBGROutput(c.outputIsBgr);
                        },
                        test::message({c.tensor}, 33)});
    }
    const auto results = decodeOnDevice<ImgFrame>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 33);
        // The stretch in float32 (divided first, then times 255), clipped and truncated; the layout
        // from the shape (channel-first when the first size is 1 or 3), colour turned to B, G, R.
        const std::string script = "import sys, numpy as np\nshape, bgr = " + pythonDims(c.tensor.dims) + ", " + (c.outputIsBgr ? "True" : "False") + "\n" +
                                   readStored(c.tensor) + R"(
if len(shape) == 4 and shape[0] == 1: shape = shape[1:]
d0, d1, d2 = shape
mn, mx = v.min(), v.max()
s = ((v - mn) / (mx - mn)) * np.float32(255) if mx != mn else (v - mn) * np.float32(255)
b = np.clip(s, 0, 255).astype(np.uint8)
if d0 in (1, 3):
    C, H, W = d0, d1, d2
    img = b.reshape(C, H, W).transpose(1, 2, 0)
else:
    H, W, C = d0, d1, d2
    img = b.reshape(H, W, C)
if C == 3 and not bgr: img = img[:, :, ::-1]
print(W, H, C)
print(' '.join('%02X' % x for x in np.ascontiguousarray(img).tobytes()))
)";
        std::istringstream words(test::runPython(script, bytesOf(c.tensor.values)));
        std::uint32_t width = 0, height = 0, channels = 0;
        std::string hex;
        words >> width >> height >> channels;
        words >> std::ws;
        std::getline(words, hex);
        const auto& frame = *results[i];
        EXPECT_EQ(frame.getWidth(), width);
        EXPECT_EQ(frame.getHeight(), height);
        EXPECT_EQ(frame.getType(), channels == 3 ? ImgFrame::Type::BGR888i : ImgFrame::Type::GRAY8) << "interleaved colour on QEL4";
        EXPECT_EQ(frame.getStride(), channels * width);
        expectOverTheInput(frame.transformation, width, height);
        const auto data = frame.getData();
        EXPECT_EQ(test::hex(std::vector<std::uint8_t>(data.begin(), data.end())), hex);
        if(&c == &cases[5]) {
            EXPECT_EQ(hex.find_first_not_of("0 "), std::string::npos);
        } else {
            EXPECT_NE(hex.find("FF"), std::string::npos) << "the largest value gives 255";
        }
    }
}

TEST_F(BetaFamilyNumpyOnDevice, MapOutputReducedAndScaled) {
    struct Case {
        const char* why;
        bool minMaxScaling;
        test::Tensor tensor;
    };
    const Case cases[] = {
        {"(1, 1, H, W) in float32, scaled onto 0..1", true, {"map", {1, 1, 6, 9}, uniform(54, -3.0f, 12.0f, 6)}},
        {"(H, W, 1) in half precision, unscaled", false, {"map", {6, 9, 1}, uniform(54, -3.0f, 12.0f, 7), DataType::FP16}},
        {"(1, H, W, 1) from quantised bytes, scaled", true, {"map", {1, 6, 9, 1}, uniform(54, -5.0f, 5.0f, 8), DataType::U8F, TensorInfo::StorageOrder::NCHW, 0.05f, 120.0f}},
        {"(1, 1, W): one row", true, {"map", {1, 1, 9}, uniform(9, 0.0f, 1000.0f, 9)}},
        {"all values equal: kept as they are", true, {"map", {3, 4}, std::vector<float>(12, 7.0f)}},
    };
    std::vector<ParserRun<beta::node::MapOutputParser>> runs;
    for(const auto& c : cases) {
        runs.push_back({[&c](beta::node::MapOutputParser& parser) {
                            parser.setOutputLayerName("map");
                            parser.setMinMaxScaling(c.minMaxScaling);
                        },
                        test::message({c.tensor}, 34)});
    }
    const auto results = decodeOnDevice<beta::Map2D>(runs);
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 34);
        // Leading ones dropped while more than two sizes remain, then a trailing one; min-max in float32.
        const std::string script = "import sys, numpy as np\nshape, scaled = " + pythonDims(c.tensor.dims) + ", " + (c.minMaxScaling ? "True" : "False") + "\n" +
                                   readStored(c.tensor) + R"(
while len(shape) > 2 and shape[0] == 1: shape = shape[1:]
if len(shape) == 3 and shape[2] == 1: shape = shape[:2]
H, W = shape
if scaled:
    mn, mx = v.min(), v.max()
    if mx != mn: v = (v - mn) / (mx - mn)
print(W, H, ' '.join(repr(float(x)) for x in v))
)";
        const auto expected = test::numbers(test::runPython(script, bytesOf(c.tensor.values)));
        ASSERT_EQ(expected.size(), 2 + c.tensor.values.size());
        EXPECT_EQ(results[i]->getWidth(), static_cast<std::size_t>(expected[0]));
        EXPECT_EQ(results[i]->getHeight(), static_cast<std::size_t>(expected[1]));
        ASSERT_TRUE(results[i]->transformation.has_value());
        expectOverTheInput(*results[i]->transformation, results[i]->getWidth(), results[i]->getHeight());
        const auto map = results[i]->getMap();
        ASSERT_EQ(map.size(), c.tensor.values.size());
        for(std::size_t v = 0; v < map.size(); ++v) EXPECT_FLOAT_EQ(map[v], static_cast<float>(expected[v + 2])) << "value " << v;
    }
}

// A configuration sent to the running parser switches min-max scaling on for the maps decoded after
// it arrives; the node's own setting stays as it was. The two inputs travel apart, so maps are sent
// until one comes back scaled, and each before it must be the unscaled map.
TEST_F(BetaFamilyNumpyOnDevice, MapOutputScalingSwitchedOnAtRunTime) {
    const test::Tensor tensor{"map", {1, 1, 6, 9}, uniform(54, -3.0f, 12.0f, 10)};
    const std::string script = "import sys, numpy as np\n" + readStored(tensor) + R"(
print(' '.join(repr(float(x)) for x in v))
print(' '.join(repr(float(x)) for x in (v - v.min()) / (v.max() - v.min())))
)";
    std::istringstream lines(test::runPython(script, bytesOf(tensor.values)));
    std::string line;
    std::getline(lines, line);
    const auto unscaled = test::numbers(line);
    std::getline(lines, line);
    const auto scaled = test::numbers(line);
    ASSERT_EQ(unscaled.size(), tensor.values.size());
    ASSERT_EQ(scaled.size(), tensor.values.size());
    const auto same = [](const std::vector<float>& got, const std::vector<double>& expected) {
        for(std::size_t v = 0; v < got.size(); ++v) {
            if(got[v] != static_cast<float>(expected[v])) return false;
        }
        return got.size() == expected.size();
    };

    Pipeline pipeline(device_);
    auto parser = pipeline.create<beta::node::MapOutputParser>();
    parser->setOutputLayerName("map");
    parser->setMinMaxScaling(false);
    auto config = parser->inputConfig.createInputQueue();
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(parser->runOnHost());
    auto scaling = std::make_shared<beta::MapOutputParserConfig>();
    scaling->setMinMaxScaling(true);
    config->send(scaling);
    bool switched = false;
    const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
    for(std::int64_t sequence = 0; !switched && std::chrono::steady_clock::now() < deadline; ++sequence) {
        in->send(test::message({tensor}, sequence));
        const auto map = test::nextMessage<beta::Map2D>(*out, 2 * test::patience());
        ASSERT_TRUE(map) << emulator_->log();
        switched = same(map->getMap(), scaled);
        if(!switched) {
            ASSERT_TRUE(same(map->getMap(), unscaled)) << "message " << sequence << ": neither the unscaled nor the scaled map";
        }
    }
    ASSERT_TRUE(switched) << "the configuration never reached the running parser";
    in->send(test::message({tensor}, 1000));
    const auto later = test::nextMessage<beta::Map2D>(*out, 2 * test::patience());
    ASSERT_TRUE(later) << emulator_->log();
    EXPECT_TRUE(same(later->getMap(), scaled)) << "the configuration stays in force";
    EXPECT_FALSE(parser->getMinMaxScaling()) << "the node's own setting is unchanged";
    pipeline.stop();
}

// A configuration sent to a running keypoint parser changes its score threshold for the heat maps
// decoded after it arrives, one parser raising it and one lowering it; the node's own setting stays
// as it was. As with the map parser, maps are sent until a result shows the new threshold, and each
// before it must be numpy's keypoints at the old one (the two thresholds keep different numbers of
// keypoints, which tells them apart).
TEST_F(BetaFamilyNumpyOnDevice, KeypointThresholdsChangedAtRunTime) {
    constexpr int K = 6, H = 8, W = 12;
    const std::vector<std::string> names = {"nose", "neck", "hip", "knee", "foot", "hand"};
    const std::vector<Edge> edges = {{0, 1}, {0, 3}, {3, 5}, {2, 4}, {1, 2}};
    const test::Tensor hrnetMaps{"heat", {1, K, H, W}, hrnetHeatmaps(K, H, W, false)};
    const test::Tensor animalMaps{"heatmaps", {1, H, W, K}, superAnimalHeatmaps(H, W, K), DataType::FP16, TensorInfo::StorageOrder::NHWC};
    constexpr float AnimalScale = 128.0f;

    struct Case {
        const char* why;
        float nodeThreshold;
        float sentThreshold;
        ExpectedKeypoints before;
        ExpectedKeypoints after;
        std::shared_ptr<InputQueue> config;
        std::shared_ptr<InputQueue> in;
        std::shared_ptr<MessageQueue> out;
        test::Tensor tensor;
        std::function<float()> nodeSetting;
        std::function<std::shared_ptr<Buffer>()> configuration;
    };
    Pipeline pipeline(device_);
    auto hrnet = pipeline.create<beta::node::HRNetParser>();
    hrnet->setOutputLayerName("heat");
    hrnet->setScoreThreshold(0.5f);
    hrnet->setLabelNames(names);
    hrnet->setEdges(edges);
    auto animal = pipeline.create<beta::node::SuperAnimalParser>();
    animal->setOutputLayerName("heatmaps");
    animal->setScoreThreshold(0.0f);
    animal->setScaleFactor(AnimalScale);
    animal->setLabelNames(names);
    animal->setEdges(edges);
    Case cases[] = {
        {"HRNet, 0.5 lowered to 0: the negative map and the peak under 0.5 come back", 0.5f, 0.0f, hrnetReference(hrnetMaps, K, H, W, 0.5f, names, edges),
         hrnetReference(hrnetMaps, K, H, W, 0.0f, names, edges), hrnet->inputConfig.createInputQueue(), hrnet->input.createInputQueue(),
         hrnet->out.createOutputQueue(), hrnetMaps, [&] { return hrnet->getScoreThreshold(); },
         [] {
             auto config = std::make_shared<beta::HRNetParserConfig>();
             config->setScoreThreshold(0.0f);
             return config;
         }},
        {"SuperAnimal, 0 raised to 0.5: the empty channel and those under 0.5 dropped, the one at 0.5 kept", 0.0f, 0.5f,
         superAnimalReference(animalMaps, H, W, K, AnimalScale, 0.0f, names, edges), superAnimalReference(animalMaps, H, W, K, AnimalScale, 0.5f, names, edges),
         animal->inputConfig.createInputQueue(), animal->input.createInputQueue(), animal->out.createOutputQueue(), animalMaps,
         [&] { return animal->getScoreThreshold(); },
         [] {
             auto config = std::make_shared<beta::SuperAnimalParserConfig>();
             config->setScoreThreshold(0.5f);
             return config;
         }},
    };
    pipeline.start();
    EXPECT_FALSE(hrnet->runOnHost());
    EXPECT_FALSE(animal->runOnHost());
    for(auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_NE(c.before.keypoints.size(), c.after.keypoints.size()) << "the fixture tells the thresholds apart";
        c.config->send(c.configuration());
        bool switched = false;
        const auto deadline = std::chrono::steady_clock::now() + 2 * test::patience();
        for(std::int64_t sequence = 0; !switched && std::chrono::steady_clock::now() < deadline; ++sequence) {
            c.in->send(test::message({c.tensor}, sequence));
            const auto keypoints = test::nextMessage<beta::Keypoints>(*c.out, 2 * test::patience());
            ASSERT_TRUE(keypoints) << emulator_->log();
            const auto count = keypoints->getKeypoints().size();
            switched = count == c.after.keypoints.size();
            SCOPED_TRACE("message " + std::to_string(sequence));
            expectKeypoints(*keypoints, switched ? c.after : c.before);
        }
        ASSERT_TRUE(switched) << "the configuration never reached the running parser";
        c.in->send(test::message({c.tensor}, 1000));
        const auto later = test::nextMessage<beta::Keypoints>(*c.out, 2 * test::patience());
        ASSERT_TRUE(later) << emulator_->log();
        SCOPED_TRACE("after the switch");
        expectKeypoints(*later, c.after);
        EXPECT_EQ(c.nodeSetting(), c.nodeThreshold) << "the node's own setting is unchanged";
    }
    pipeline.stop();
}

// The FastSAM fixture's instances through a box prompt (the instance that overlaps the box best) and
// a point prompt (the instances under the point added, or with label 0 taken away).
TEST_F(BetaFamilyNumpyOnDevice, FastSamBoxAndPointPrompts) {
    constexpr int Side = 128;
    struct Case {
        const char* why;
        std::array<int, 4> box;  // x2 == 0: a point prompt
        int x, y, label;
    };
    const Case cases[] = {
        {"a box inside the picture: the instance with the highest IoU, not the largest overlap", {0, 16, 32, 48}, 0, 0, 0},
        {"a box over the edges, clamped to the picture before its area counts", {-20, 40, 50, 300}, 0, 0, 0},
        {"a point with label 1 under four instances: all of them", {0, 0, 0, 0}, 68, 100, 1},
        {"negative coordinates count from the right and the bottom: (108, 56)", {0, 0, 0, 0}, -20, -72, 1},
        {"label 0 takes the three instances under the point away: nothing is left", {0, 0, 0, 0}, 64, 72, 0},
    };
    const auto fixture = test::fastSamTensors();
    std::vector<ParserRun<beta::node::FastSAMParser>> runs;
    for(const auto& c : cases) {
        runs.push_back({[&c](beta::node::FastSAMParser& parser) {
                            parser.setNumClasses(1);
                            parser.setYoloOutputs({"yolo_0", "yolo_1", "yolo_2"});
                            parser.setConfidenceThreshold(test::FastSamConfidence);
                            parser.setIouThreshold(test::FastSamIou);
                            parser.setMaskConfidence(test::FastSamMaskConfidence);
                            if(c.box[2] != 0) {
                                parser.setBoundingBox(c.box);
                                parser.setPrompt("bbox");
                            } else {
                                parser.setPoints(c.x, c.y);
                                parser.setPointLabel(c.label);
                                parser.setPrompt("point");
                            }
                        },
                        test::message(fixture.tensors, 35)});
    }
    const auto results = decodeOnDevice<SegmentationMask>(runs);
    const test::ScratchDir scratch;
    const auto inputPath = scratch.write("tensors.raw", bytesOf(fixture.all));
    for(std::size_t i = 0; i < results.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(results[i]);
        EXPECT_EQ(results[i]->getSequenceNum(), 35);
        ASSERT_EQ(results[i]->getWidth(), static_cast<unsigned>(Side));
        ASSERT_EQ(results[i]->getHeight(), static_cast<unsigned>(Side));
        // Box: IoU of each mask with the clamped box in float64, the first best; point: the masks
        // under the point summed with the label's sign, kept where the sum is positive.
        const std::string script = std::string(test::fastSamInstancesScript()) + "box = [" + std::to_string(c.box[0]) + ", " + std::to_string(c.box[1]) + ", " +
                                   std::to_string(c.box[2]) + ", " + std::to_string(c.box[3]) + "]\nx, y, lab = " + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " +
                                   std::to_string(c.label) + R"(
if box[2] != 0:
    x1, x2 = (min(S, max(0, v)) for v in (box[0], box[2]))
    y1, y2 = (min(S, max(0, v)) for v in (box[1], box[3]))
    area = (y2 - y1) * (x2 - x1)
    best, bestIou, under = None, None, 1
    for i, m in enumerate(masks):
        inter = int(m[y1:y2, x1:x2].sum())
        iou = inter / (int(m.sum()) + area - inter)
        if best is None or iou > bestIou: best, bestIou = i, iou
    chosen = masks[best]
else:
    px, py = x + S if x < 0 else x, y + S if y < 0 else y
    total = np.zeros((S, S), dtype=np.int32)
    under = sum(1 for m in masks if m[py, px])
    for m in masks:
        if m[py, px]: total += m.astype(np.int32) * (1 if lab == 1 else -1 if lab == 0 else 0)
    chosen = total > 0
label = np.where(chosen, 0, 255).astype(np.uint8)
got = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(S, S)
print(len(rows), int(np.count_nonzero(label != got)), int(np.count_nonzero(chosen)), under)
)";
        const auto gotPath = scratch.write("mask" + std::to_string(i) + ".raw", results[i]->getMaskData());
        const auto output = test::runPythonScript(script, "", inputPath + " " + gotPath);
        std::istringstream words(output);
        long instances = -1, differing = -1, pixels = -1, under = -1;
        words >> instances >> differing >> pixels >> under;
        EXPECT_GT(instances, 5) << output;
        EXPECT_GE(under, c.box[2] != 0 ? 1 : 2) << "instances under the point: " << output;
        EXPECT_EQ(differing, 0) << output;
        if(c.label == 0 && c.box[2] == 0) {
            EXPECT_EQ(pixels, 0) << output;
        } else {
            EXPECT_GT(pixels, 0) << "the prompt must choose something: " << output;
        }
    }
}

}  // namespace
}  // namespace zel
