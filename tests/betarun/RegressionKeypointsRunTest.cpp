// Regression and SuperAnimal run steps against numpy: predictions of every shape the squeeze rule
// accepts or refuses and a quantised tensor's dequantisation; heat-map peaks by numpy's argmax and
// unravel_index; the score threshold with edges renumbered; the layer name fixed by the first message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "beta/decoding/SingleLayerDecoding.hpp"
#include "betarun/RunFixtures.hpp"
#include "betautil/NumpyOracle.hpp"

namespace {

using namespace zel;
using zel::beta::SuperAnimalParserConfig;
using zel::beta::SuperAnimalParserProperties;
using zel::beta::decoding::RegressionDecoding;
using zel::beta::decoding::SuperAnimalDecoding;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

std::vector<float> predictions(const beta::Predictions& message) {
    std::vector<float> out;
    for(const auto& p : message.predictions) out.push_back(p.prediction);
    return out;
}

TEST(RegressionRun, ShapesByTheSqueezeRule) {
    struct Case {
        const char* why;
        std::vector<std::uint32_t> dims;
        std::vector<float> values;
        // A null error marks a shape that must decode; otherwise the text is compared in full, so
        // the wording of the exception is part of what this test fixes.
        const char* error;
    };
    // Squeezing drops the dimensions of size 1 and at most one may remain: (1, 4, 1) becomes (4)
    // and is read as four predictions, while (1, 2, 3) becomes (2, 3) and is refused. A dimension
    // of 0 is not a singleton, so (1, 0) passes and must give an empty list rather than an error.
    const std::vector<Case> cases{
        {"one value", {1, 1}, {3.5f}, nullptr},
        {"a row", {1, 4}, {1, 2, 3, 4}, nullptr},
        {"a vector", {4}, {1, 2, 3, 4}, nullptr},
        {"singletons around", {1, 4, 1}, {1, 2, 3, 4}, nullptr},
        {"no values", {1, 0}, {}, nullptr},
        {"a matrix", {2, 3}, {1, 2, 3, 4, 5, 6},
         "RegressionParser: each prediction should be a float, but the tensor of shape (2, 3) is still multi-dimensional after squeezing its singleton dimensions."},
        {"a batch of a matrix: the message shows the squeezed shape", {1, 2, 3}, {1, 2, 3, 4, 5, 6},
         "RegressionParser: each prediction should be a float, but the tensor of shape (2, 3) is still multi-dimensional after squeezing its singleton dimensions."},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto data = test::stampedData(9);
        test::addTensor(*data, "out", c.dims, c.values);
        // An empty name leaves the decoder to take the message's single layer. That choice sticks
        // to the decoder, so each case gets its own.
        RegressionDecoding run("");
        if(c.error) {
            EXPECT_THAT([&] { run.decode(*data); }, ThrowsMessage<std::runtime_error>(StrEq(c.error)));
        } else {
            const auto out = run.decode(*data);
            EXPECT_THAT(predictions(*out), ElementsAreArray(c.values));
            EXPECT_EQ(out->getSequenceNum(), 9);
        }
    }
}

TEST(RegressionRun, DequantisedValuesMatchNumpy) {
    // The bytes cover both ends of the range and both sides of the zero point 13: 0 reads back as
    // (0 - 13) * 0.0123 = -0.1599 and 17 as 0.0492.
    const std::vector<std::uint8_t> raw{0, 1, 17, 128, 200, 255};
    auto data = test::stampedData(1);
    test::addQuantizedTensor(*data, "age", {1, 6}, raw, 0.0123f, 13.0f);
    RegressionDecoding run("age");
    const auto got = predictions(*run.decode(*data));
    // The script does the arithmetic in float32 throughout, since a float64 step could round
    // differently in the last bit. It prints each result as the eight hex digits of its bit
    // pattern, which avoids any loss through decimal text.
    const std::string answer = test::runPython(R"(
import sys, numpy as np
q = np.fromfile(sys.argv[1], dtype=np.uint8)
v = ((q.astype(np.float32) - np.float32(13.0)) * np.float32(0.0123)).astype(np.float32)
print(' '.join('%08x' % w for w in v.view(np.uint32)))
)",
                                               raw);
    const auto words = test::parseHexWords(answer);
    // This has to stop the test on a mismatch, because the loop below indexes both lists with one
    // counter; the raw answer is printed to show what the script said.
    ASSERT_EQ(words.size(), got.size()) << answer;
    for(std::size_t i = 0; i < got.size(); ++i) {
        std::uint32_t bits = 0;
        // Copying the bytes gives the float's bit pattern without an aliasing violation. Comparing
        // patterns is stricter than comparing floats: a difference of one unit in the last place
        // fails.
        std::memcpy(&bits, &got[i], 4);
        EXPECT_EQ(bits, words[i]) << i;
    }
}

TEST(RegressionRun, LayerName) {
    auto two = test::stampedData(1);
    test::addTensor(*two, "a", {1}, {1.0f});
    test::addTensor(*two, "b", {1}, {2.0f});
    // With two layers and no name there is nothing to choose by, so the very first decode must
    // throw.
    RegressionDecoding unnamed("");
    EXPECT_THAT([&] { unnamed.decode(*two); },
                ThrowsMessage<std::runtime_error>(StrEq("RegressionParser: expected 1 output layer, got 2 layers. Please provide the output layer name.")));
    auto one = test::stampedData(1);
    test::addTensor(*one, "b", {1}, {2.0f});
    // This decoder meets the one-layer message first and settles on "b". The two-layer message
    // that the unnamed decoder refused is then readable, and the 2.0 shows that "b" was looked up
    // by name, since "a" was added before it and holds 1.0.
    RegressionDecoding run("");
    run.decode(*one);
    // The name chosen at the first message reads the later ones, whatever else they hold.
    EXPECT_THAT(predictions(*run.decode(*two)), ElementsAre(2.0f));
}

constexpr std::uint32_t Rows = 64, Columns = 48, Channels = 3;

std::vector<float> heatmaps() {
    // A fixed seed makes repeated calls return the same maps within one build. Another standard
    // library may draw other floats from it, which does no harm because numpy is given the very
    // same values.
    std::mt19937 random(5);
    // The noise stays at or below 0.5, so the 0.9 planted in channel 0 is that channel's single
    // maximum.
    std::uniform_real_distribution<float> uniform(0.0f, 0.5f);
    std::vector<float> values(Rows * Columns * Channels);
    for(float& v : values) v = uniform(random);
    // Channels vary fastest, so a value sits at (row * Columns + column) * Channels + channel:
    // here (10 * 48 + 20) * 3 + 0 = 1500.
    values[(10 * Columns + 20) * Channels + 0] = 0.9f;  // channel 0 peaks at row 10, column 20
    // With equal values in every cell the peak depends on the tie rule alone. Numpy's argmax
    // returns the first occurrence, so the decoder has to settle on cell 0 too.
    for(std::uint32_t cell = 0; cell < Rows * Columns; ++cell) values[cell * Channels + 2] = 0.0f;  // channel 2 flat
    return values;
}

TEST(SuperAnimalRun, PeaksMatchNumpy) {
    const auto values = heatmaps();
    auto data = test::stampedData(2);
    // The script below repeats this shape and the channel count as literals, so a change to the
    // three constants has to be made there as well.
    test::addTensor(*data, "heatmaps", {1, Rows, Columns, Channels}, values);
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    const std::string answer = test::runPython(R"(
import sys, numpy as np
h = np.fromfile(sys.argv[1], dtype=np.float32).reshape(1, 64, 48, 3)
for k in range(3):
    r, c = np.unravel_index(np.argmax(h[0, :, :, k]), (64, 48))
    print(r, c)
)",
                                               bytes);
    std::istringstream lines(answer);
    SuperAnimalParserProperties p;
    // The flat channel peaks at exactly 0.0, so this threshold must let a score equal to it
    // through, or the count below would be two.
    p.initialConfig.setScoreThreshold(0.0f);
    SuperAnimalDecoding run("");
    const auto keypoints = run.decode(*data, p.initialConfig, p)->getKeypoints();
    ASSERT_EQ(keypoints.size(), 3u) << answer;
    for(std::uint32_t k = 0; k < Channels; ++k) {
        double row = -1, column = -1;
        lines >> row >> column;
        SCOPED_TRACE(k);
        // A peak is placed at the centre of its cell and normalised by the map's size: column 20
        // of 48 gives 20.5 / 48, about 0.427.
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.x, static_cast<float>((column + 0.5) / Columns));
        EXPECT_FLOAT_EQ(keypoints[k].imageCoordinates.y, static_cast<float>((row + 0.5) / Rows));
        EXPECT_EQ(keypoints[k].imageCoordinates.z, 0.0f);
        const auto cell = static_cast<std::size_t>(row) * Columns + static_cast<std::size_t>(column);
        // The confidence is the heat-map value itself at the peak, not a computed one, so exact
        // equality is right here.
        EXPECT_EQ(keypoints[k].confidence, values[cell * Channels + k]);
    }
    // These two figures are worked out by hand from the fixture and do not pass through the
    // script's answer.
    EXPECT_FLOAT_EQ(keypoints[0].imageCoordinates.x, 20.5f / 48);
    EXPECT_FLOAT_EQ(keypoints[2].imageCoordinates.y, 0.5f / 64);  // a flat channel: its first cell
}

TEST(SuperAnimalRun, ThresholdLabelsEdgesAndLayerName) {
    auto data = test::stampedData(2);
    test::addTensor(*data, "heatmaps", {1, Rows, Columns, Channels}, heatmaps());
    SuperAnimalParserProperties p;
    p.labelNames = {"nose", "ear", "tail"};
    // Edges are written against the channel numbers, while the output holds just the keypoints
    // that passed, so an edge is kept only if both its ends did.
    p.edges = {{0, 1}, {1, 2}, {0, 2}};
    p.initialConfig.setScoreThreshold(0.6f);
    SuperAnimalDecoding run("");
    auto out = run.decode(*data, p.initialConfig, p);
    // Only channel 0 (0.9) reaches 0.6; every edge touches a dropped keypoint.
    ASSERT_EQ(out->getKeypoints().size(), 1u);
    EXPECT_EQ(out->getKeypoints()[0].labelName, "nose");
    EXPECT_TRUE(out->getEdges().empty());
    // The properties still carry 0.6 in their initial config. Getting two keypoints below shows
    // that the config passed to decode decides, not the one inside the properties.
    SuperAnimalParserConfig low;
    low.setScoreThreshold(0.3f);
    out = run.decode(*data, low, p);
    // Channels 0 and 1 stay (channel 1's maximum lies in 0.3..0.5); edge (0, 1) survives.
    ASSERT_EQ(out->getKeypoints().size(), 2u);
    EXPECT_THAT(out->getEdges(), ElementsAre(Edge{0, 1}));

    auto two = test::stampedData(3);
    test::addTensor(*two, "a", {1, 2, 2, 1}, std::vector<float>(4, 0.1f));
    test::addTensor(*two, "b", {1, 2, 2, 1}, std::vector<float>(4, 0.1f));
    SuperAnimalDecoding unnamed("");
    EXPECT_THAT([&] { unnamed.decode(*two, p.initialConfig, p); },
                ThrowsMessage<std::runtime_error>(StrEq("SuperAnimalParser: expected 1 output layer, got 2 layers. Please provide the output layer name.")));
    // The same message fails differently here: this decoder already settled on "heatmaps", so it
    // reports that missing tensor instead of counting layers.
    EXPECT_THAT([&] { run.decode(*two, p.initialConfig, p); }, ThrowsMessage<std::runtime_error>(StrEq("Tensor 'heatmaps' does not exist in NNData.")));
    auto tooHigh = test::stampedData(4);
    // The smaller 2 x 2 grid is no obstacle for a decoder that has read 64 x 48 maps; it is the
    // score of 1.2 that must be refused.
    test::addTensor(*tooHigh, "heatmaps", {1, 2, 2, 1}, {0.1f, 1.2f, 0.0f, 0.0f});
    EXPECT_THAT([&] { run.decode(*tooHigh, low, p); }, ThrowsMessage<std::runtime_error>(StrEq("Scores should only contain values between 0 and 1.")));
}

}  // namespace
