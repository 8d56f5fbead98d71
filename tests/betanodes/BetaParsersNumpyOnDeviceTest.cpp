// Beta parsers placed on an emulated QEL4 device, each checked against numpy (python3-numpy) decoding
// the same tensors as the parser's documentation states it, never against the library's decoding:
// the sequence classifier (softmax per step, best class, repeats collapsed before ignored classes
// are dropped), the embeddings parser (the message forwarded as it came), the keypoint parser
// (coordinates grouped per keypoint, divided by the scale factor and clamped to 0..1) and the lane
// parser (the expected grid cell under a softmax per row anchor, rows without the lane left out) and
// the line segment parser (the best centres above the score threshold, their displacements, segments
// shorter than the distance threshold left out) and the FastSAM parser (cells decoded into boxes,
// suppression, the border snap and the full-image box, each instance's mask from its coefficients
// and the prototypes, cropped to its box and merged into one label image) and the YuNet parser
// (faces decoded from the prior anchors of every level, suppressed, centred and clamped).
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "betanodes/FastSamReference.hpp"
#include "betanodes/ParserDeviceFixture.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/ClassificationSequenceParser.hpp"
#include "zelvio/beta/node/EmbeddingsParser.hpp"
#include "zelvio/beta/node/FastSAMParser.hpp"
#include "zelvio/beta/node/KeypointParser.hpp"
#include "zelvio/beta/node/LaneDetectionParser.hpp"
#include "zelvio/beta/node/MLSDParser.hpp"
#include "zelvio/beta/node/YuNetParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/Classifications.hpp"
#include "zelvio/pipeline/datatype/Clusters.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Lines.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"

namespace zel {
namespace {

using test::bytesOf;
using test::floatText;

// Adds nothing to the shared fixture; the tests take device_, emulator_ and open() from it. They
// share one scheme: run a parser on known tensors, stop the pipeline, write the same float32
// values to a file for a numpy script, and compare its printed numbers with the message. The
// expected values are computed at run time, so changing a tensor needs no new constants, but sizes
// and thresholds written out inside a script must follow the C++ ones.
class BetaParsersNumpyOnDevice : public test::ParserDevice {};

TEST_F(BetaParsersNumpyOnDevice, ClassificationSequence) {
    constexpr int Steps = 7, Classes = 4;
    // Logits chosen so that the best classes per step are 0 0 3 0 1 1 2 before anything is dropped.
    const std::vector<float> logits = {2.0f, 0.1f, -1.0f, 0.5f,  1.5f, 0.2f, 0.3f, -0.4f, 0.0f, 0.1f, 0.2f, 2.5f, 0.9f, -0.3f,
                                       0.2f, 0.1f, -0.5f, 3.0f,  0.0f, 1.0f, 0.3f, 1.2f,  0.4f, 0.2f, 0.1f, 0.0f, 1.7f, 0.6f};
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    struct Case {
        const char* why;
        bool removeDuplicates;
        std::vector<int> ignored;
    };
    // With best classes 0 0 3 0 1 1 2, the first case collapses to 0 3 0 1 2 and then drops 3,
    // giving a a b c. Dropping 3 first would bring the three zeros together and give a b c, so
    // this case tells the two orders apart. The second case keeps all seven steps: a a d a b b c.
    const Case cases[] = {
        {"repeats collapsed, then class d dropped: the two a around it stay apart", true, {3}},
        {"every step kept", false, {}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The address comparison finds the first case, which runs on the device_ the fixture
        // already holds; later cases call open() before building their pipeline. It works because
        // c is a reference into cases: with a copy the addresses would differ and open() would run
        // for the first case too.
        if(&c != &cases[0]) open();
        Pipeline pipeline(device_);
        auto parser = pipeline.create<beta::node::ClassificationSequenceParser>();
        parser->setClasses(names);
        // The tensor holds raw logits, and the reference script applies the softmax to the same
        // numbers. The scores expected below are therefore probabilities: step 0 gives exp(2.0)
        // over the sum of four exponentials, 7.39 / 10.51, about 0.70.
        parser->setSoftmax(false);
        parser->setOutputLayerName("sequence");
        parser->setRemoveDuplicates(c.removeDuplicates);
        parser->setIgnoredIndexes(c.ignored);
        // The comparison below goes entry by entry, so it needs one class name and one score for
        // each step that is kept.
        parser->setConcatenateClasses(false);
        auto in = parser->input.createInputQueue();
        auto out = parser->out.createOutputQueue();
        pipeline.start();
        // Without this check a parser that had been moved to the host could still produce matching
        // numbers, and the test would pass without exercising the device. It comes after start()
        // because the placement is settled when the pipeline is built.
        EXPECT_FALSE(parser->runOnHost()) << "decoded on the device";
        in->send(test::message({{"sequence", {1, Steps, Classes}, logits}}, 5));
        const auto result = test::nextMessage<beta::Classifications>(*out, 2 * test::patience());
        ASSERT_TRUE(result) << emulator_->log();
        pipeline.stop();

        // Builds the inside of a Python list. The trailing comma is harmless, since [3,] is a
        // valid list, and no ignored classes give the empty list [].
        std::string ignored;
        for(const int index : c.ignored) ignored += std::to_string(index) + ",";
        // A raw literal ends at the first parenthesis followed by a quote, so the first piece
        // stops at "reshape(" and the next one begins with the closing parenthesis; together they
        // read reshape(7, 4). Keep that split when editing. The script compares each step with the
        // step directly before it, not with the last one kept, and subtracts the row maximum
        // before exp so that large logits cannot overflow, which leaves the softmax unchanged.
        const std::string script = std::string(R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<f4').reshape()") + std::to_string(Steps) + ", " + std::to_string(Classes) + R"()
p = np.exp(x - x.max(axis=1, keepdims=True)); p /= p.sum(axis=1, keepdims=True)
best = p.argmax(axis=1)
keep = [True] * len(best)
if )" + (c.removeDuplicates ? "True" : "False") + R"(:
    keep = [i == 0 or best[i] != best[i - 1] for i in range(len(best))]
ignored = [)" + ignored + R"(]
for i in range(len(best)):
    if keep[i] and best[i] not in ignored:
        print(int(best[i]), repr(float(p[i, best[i]])))
)";
        std::istringstream lines(test::runPython(script, bytesOf(logits)));
        std::vector<std::string> classes;
        std::vector<double> scores;
        // The script prints one "index score" pair per kept step. The loop ends when no further
        // index can be read, and names.at throws if an index lies outside the four classes.
        for(int index; lines >> index;) {
            double score = 0;
            lines >> score;
            classes.push_back(names.at(static_cast<std::size_t>(index)));
            scores.push_back(score);
        }
        // If the script printed nothing, an empty reference would match an empty result and the
        // case would prove nothing.
        ASSERT_FALSE(classes.empty());
        EXPECT_EQ(result->classes, classes);
        ASSERT_EQ(result->scores.size(), scores.size());
        for(std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(result->scores[i], scores[i], 1e-6) << "step " << i;
        EXPECT_EQ(result->getSequenceNum(), 5);
    }
}

TEST_F(BetaParsersNumpyOnDevice, EmbeddingsAreForwardedAsTheyCame) {
    std::vector<float> embedding(128);
    // A sine gives values between -3 and 3 with both signs and no simple repeat, so swapped,
    // shifted or cut values show up in the comparison below.
    for(std::size_t i = 0; i < embedding.size(); ++i) embedding[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    Pipeline pipeline(device_);
    auto parser = pipeline.create<beta::node::EmbeddingsParser>();
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(parser->runOnHost());
    in->send(test::message({{"embedding", {1, 128}, embedding}}, 11));
    const auto result = test::nextMessage<NNData>(*out, 2 * test::patience());
    ASSERT_TRUE(result) << emulator_->log();
    pipeline.stop();
    EXPECT_EQ(result->getSequenceNum(), 11);
    // The message must carry the one layer it was sent with, under its own name: nothing added,
    // renamed or dropped.
    EXPECT_EQ(result->getAllLayerNames(), std::vector<std::string>{"embedding"});
    const auto tensor = result->getTensor<float>("embedding");
    const std::vector<float> got(tensor.begin(), tensor.end());
    // numpy reads the vector the host sent and prints its length and sum of squares.
    const std::string script = R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<f4')
print(len(x), repr(float(np.dot(x.astype(np.float64), x.astype(np.float64)))))
)";
    // The two numbers are the length and the sum of squares, taken in double precision from the
    // bytes the host sent. The length is checked before the loop so that indexing embedding by the
    // size of got stays in range.
    const auto reference = test::numbers(test::runPython(script, bytesOf(embedding)));
    ASSERT_EQ(reference.size(), 2u);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(reference[0]));
    double squares = 0;
    for(std::size_t i = 0; i < got.size(); ++i) {
        // Exact equality is intended here: forwarding involves no arithmetic, so even a change in
        // the last bit means the values were converted on the way.
        EXPECT_EQ(got[i], embedding[i]) << "value " << i;
        squares += static_cast<double>(got[i]) * got[i];
    }
    // The tolerance is relative because numpy may add the squares in another order than this loop
    // and round differently. With a sum near 573 it allows a difference of about 6e-7.
    EXPECT_NEAR(squares, reference[1], 1e-9 * reference[1]);
}

TEST_F(BetaParsersNumpyOnDevice, KeypointsScaledAndClamped) {
    struct Case {
        const char* why;
        std::vector<std::uint32_t> dims;
        int perKeypoint;
    };
    // The product of dims must equal Keypoints * perKeypoint: 1 * 5 * 3 = 15 values in the first
    // case and 10 in the second. The second tensor is flat, so its grouping into pairs has to come
    // from the number of keypoints, 10 / 5 = 2.
    const Case cases[] = {
        {"x, y and z per keypoint", {1, 5, 3}, 3},
        {"x and y per keypoint: z is 0", {10}, 2},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if(&c != &cases[0]) open();
        constexpr int Keypoints = 5;
        std::vector<float> values(static_cast<std::size_t>(Keypoints * c.perKeypoint));
        // With three values per keypoint, keypoint 0 gets -20, 17.5 and 55, which become 0, 0.068
        // and 0.215. Keypoint 2 gets 205, 242.5 and 280, which become 0.801, 0.947 and 1. Both
        // ends of the clamp are thus reached.
        for(std::size_t i = 0; i < values.size(); ++i) values[i] = -20.0f + 37.5f * static_cast<float>(i);  // some below 0, some above 256
        Pipeline pipeline(device_);
        auto parser = pipeline.create<beta::node::KeypointParser>();
        parser->setOutputLayerName("points");
        parser->setNumKeypoints(Keypoints);
        // Dividing by 256, a power of two, is exact in float for these inputs, which are multiples
        // of 0.5. That is why a tolerance as small as 1e-7 holds below.
        parser->setScaleFactor(256.0f);
        parser->setLabelNames({"nose", "left", "right", "top", "bottom"});
        parser->setEdges({{0, 1}, {1, 2}, {3, 9}});
        auto in = parser->input.createInputQueue();
        auto out = parser->out.createOutputQueue();
        pipeline.start();
        EXPECT_FALSE(parser->runOnHost());
        in->send(test::message({{"points", c.dims, values}}, 3));
        const auto result = test::nextMessage<beta::Keypoints>(*out, 2 * test::patience());
        ASSERT_TRUE(result) << emulator_->log();
        pipeline.stop();

        // The script pads two-value rows with a zero column, so the reference has three numbers
        // per keypoint in both cases and can be indexed as 3 * k. The 5 and 256 are written out in
        // it and must change together with Keypoints and the scale factor.
        const std::string script = R"(
import sys, numpy as np
v = np.fromfile(sys.argv[1], dtype='<f4').reshape(5, )" + std::to_string(c.perKeypoint) + R"()
v = np.clip(v / np.float32(256), 0, 1)
if v.shape[1] == 2:
    v = np.hstack([v, np.zeros((5, 1), dtype=np.float32)])
for row in v:
    print(' '.join(repr(float(x)) for x in row))
)";
        const auto reference = test::numbers(test::runPython(script, bytesOf(values)));
        const auto keypoints = result->getKeypoints();
        ASSERT_EQ(keypoints.size(), static_cast<std::size_t>(Keypoints));
        ASSERT_EQ(reference.size(), 3u * Keypoints);
        const char* labels[] = {"nose", "left", "right", "top", "bottom"};
        for(std::size_t k = 0; k < keypoints.size(); ++k) {
            EXPECT_NEAR(keypoints[k].imageCoordinates.x, reference[3 * k], 1e-7) << k;
            EXPECT_NEAR(keypoints[k].imageCoordinates.y, reference[3 * k + 1], 1e-7) << k;
            EXPECT_NEAR(keypoints[k].imageCoordinates.z, reference[3 * k + 2], 1e-7) << k;
            // The tensor holds coordinates and no scores, and -1 is the confidence expected for a
            // keypoint in that case.
            EXPECT_EQ(keypoints[k].confidence, -1.0f);
            EXPECT_EQ(keypoints[k].labelName, labels[k]);
        }
        // The edge to keypoint 9 names no keypoint and is left out.
        EXPECT_EQ(result->getEdges(), (std::vector<Edge>{{0, 1}, {1, 2}}));
    }
}

TEST_F(BetaParsersNumpyOnDevice, LanesFromRowAnchors) {
    // 12 grid cells plus the absence cell, 6 row anchors, 3 lanes: lane 0 everywhere, lane 1 absent
    // on all but two rows (so it stays empty), lane 2 absent on one row.
    constexpr int Grid = 12, Rows = 6, Lanes = 3, Width = 320, Height = 240;
    // One anchor per row, as y positions in a 240 pixel high image. Both the reference and the
    // expected points run through them backwards, so the first point of a full lane belongs to
    // anchor 170.
    const std::vector<std::int64_t> anchors = {121, 131, 141, 150, 160, 170};
    std::vector<float> values(static_cast<std::size_t>((Grid + 1) * Rows * Lanes));
    // The seed makes runs repeatable with a given standard library; another library may draw other
    // values from the same seed. That does no harm, since the reference reads these same values,
    // and a spread of 1.5 keeps them well away from the 9 and -9 set below.
    std::mt19937 random(7);
    std::normal_distribution<float> logit(0.0f, 1.5f);
    for(float& v : values) v = logit(random);
    // The index follows the row-major layout of the dims sent below: cell first, then row, then
    // lane. For cell 12, row 3, lane 2 it is (12 * 6 + 3) * 3 + 2 = 227, out of 13 * 6 * 3 = 234
    // values.
    const auto at = [&](int cell, int row, int lane) -> float& { return values[static_cast<std::size_t>((cell * Rows + row) * Lanes + lane)]; };
    // The last cell means "no lane here" and wins or loses against the grid cells of its row. A 9
    // makes the row absent, a -9 makes it present. Lane 2 loses tensor row 3; with the rows
    // reversed that is output row 2, so the point at anchor 150 is missing.
    for(int row = 0; row < Rows; ++row) {
        at(Grid, row, 0) = -9.0f;
        at(Grid, row, 1) = row < 2 ? -9.0f : 9.0f;
        at(Grid, row, 2) = row == 3 ? 9.0f : -9.0f;
    }
    Pipeline pipeline(device_);
    auto parser = pipeline.create<beta::node::LaneDetectionParser>();
    parser->setOutputLayerName("lanes");
    parser->setRowAnchors(anchors);
    parser->setGridingNum(Grid);
    parser->setClsNumPerLane(Rows);
    parser->setInputSize(Width, Height);
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(parser->runOnHost());
    in->send(test::message({{"lanes", {1, Grid + 1, Rows, Lanes}, values}}, 4));
    const auto result = test::nextMessage<beta::Clusters>(*out, 2 * test::patience());
    ASSERT_TRUE(result) << emulator_->log();
    pipeline.stop();

    std::string anchorList;
    for(const auto a : anchors) anchorList += std::to_string(a) + ",";
    // The softmax covers the 12 grid cells, while the absence test looks at all 13. Cells are
    // weighted 1 to 12, which leaves 0 free to mark an absent row. One cell is 319 / 11 = 29
    // pixels wide, so an expected cell of 6.5 gives int(188.5) - 1 = 187 and x = 187 / 320.
    // Because int() cuts off, the float widths and the order of the operations matter: a tiny
    // rounding change can move a point by a whole pixel.
    const std::string script = R"(
import sys, numpy as np
G, R, L, W, H = 12, 6, 3, 320, 240
anchors = [)" + anchorList + R"(]
v = np.fromfile(sys.argv[1], dtype='<f4').reshape(G + 1, R, L)
v = v[:, ::-1, :]  # output row r reads anchor row R - 1 - r
e = np.exp(v[:G])
p = e / e.sum(axis=0, dtype=np.float32)
loc = (p.astype(np.float64) * np.arange(1, G + 1, dtype=np.float64)[:, None, None]).sum(axis=0)
loc[v.argmax(axis=0) == G] = 0
w = (W - 1) / (G - 1)
for lane in range(L):
    points = []
    if np.count_nonzero(loc[:, lane]) > 2:
        for r in range(R):
            if loc[r, lane] > 0:
                anchor = float(anchors[R - 1 - r])
                points.append((float(np.float32((int(loc[r, lane] * w) - 1) / W)), float(np.float32((int(anchor / H * H) - 1) / H))))
    print(lane, len(points), ' '.join(repr(x) + ' ' + repr(y) for x, y in points))
)";
    std::istringstream lines(test::runPython(script, bytesOf(values)));
    // A lane without points still has its cluster, so the position in the list matches the lane
    // number and the label.
    ASSERT_EQ(result->clusters.size(), static_cast<std::size_t>(Lanes));
    for(std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::size_t lane = 0, count = 0;
        words >> lane >> count;
        SCOPED_TRACE("lane " + std::to_string(lane));
        ASSERT_LT(lane, result->clusters.size());
        const auto& cluster = result->clusters[lane];
        EXPECT_EQ(cluster.label, static_cast<std::int32_t>(lane));
        ASSERT_EQ(cluster.points.size(), count);
        for(std::size_t i = 0; i < count; ++i) {
            double x = 0, y = 0;
            words >> x >> y;
            EXPECT_FLOAT_EQ(cluster.points[i].x, static_cast<float>(x)) << "point " << i;
            EXPECT_FLOAT_EQ(cluster.points[i].y, static_cast<float>(y)) << "point " << i;
        }
    }
    // These counts do not come from the script. They confirm that the input really holds a full
    // lane, a lane dropped for having no more than two rows, and a lane with one gap.
    EXPECT_EQ(result->clusters[0].points.size(), static_cast<std::size_t>(Rows));
    EXPECT_TRUE(result->clusters[1].points.empty()) << "a lane seen on two rows only";
    EXPECT_EQ(result->clusters[2].points.size(), static_cast<std::size_t>(Rows - 1));
}

TEST_F(BetaParsersNumpyOnDevice, LineSegmentsFromCentresAndDisplacements) {
    constexpr int Cells = 16, InputSize = 64, TopK = 20;
    constexpr float ScoreThreshold = 0.3f, DistanceThreshold = 3.0f;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), shift(-6.0f, 6.0f);
    // The map holds five planes of 16 x 16 cells. The reference reads planes 1 to 4 as the x and y
    // displacement of the start and then of the end, and leaves plane 0 unread.
    std::vector<float> heat(Cells * Cells), map(5 * Cells * Cells);
    for(float& v : heat) v = unit(random);
    for(float& v : map) v = shift(random);
    Pipeline pipeline(device_);
    auto parser = pipeline.create<beta::node::MLSDParser>();
    parser->setOutputLayerTPMap("tpMap");
    parser->setOutputLayerHeat("heat");
    parser->setTopK(TopK);
    parser->setScoreThreshold(ScoreThreshold);
    parser->setDistanceThreshold(DistanceThreshold);
    parser->setInputSize(InputSize, InputSize);
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(parser->runOnHost());
    in->send(test::message({{"tpMap", {1, 5, Cells, Cells}, map}, {"heat", {1, Cells, Cells}, heat}}, 6));
    const auto result = test::nextMessage<beta::Lines>(*out, 2 * test::patience());
    ASSERT_TRUE(result) << emulator_->log();
    pipeline.stop();

    // The script reads a single file, so the order here fixes its slices: the first 5 * 256 = 1280
    // floats are the map and the rest is the heat.
    std::vector<float> both = map;
    both.insert(both.end(), heat.begin(), heat.end());
    // A flat index splits into row and column: 37 gives row 2, column 5. Length is tested in
    // cells, before scaling, so the threshold of 3 means three cells. A coordinate of 7 then
    // becomes 7 * 2 / 64 = 0.21875. The stable sort keeps the lower index first on equal scores.
    // The constants in the script's first line repeat those of the test and must change with them.
    const std::string script = R"(
import sys, numpy as np
C, S, K, ts, td = 16, 64, 20, np.float32(0.3), 3.0
d = np.fromfile(sys.argv[1], dtype='<f4')
tp = d[:5*C*C].reshape(5, C, C)
heat = d[5*C*C:]
for i in np.argsort(-heat, kind='stable')[:K]:
    s = heat[i]
    if not s > ts:
        continue
    row, col = divmod(int(i), C)
    xs, ys = float(tp[1, row, col]) + col, float(tp[2, row, col]) + row
    xe, ye = float(tp[3, row, col]) + col, float(tp[4, row, col]) + row
    if not np.hypot(xs - xe, ys - ye) > td:
        continue
    print(' '.join(repr(float(np.float32(np.float32(v) * np.float32(2)) / np.float32(S))) for v in (xs, ys, xe, ye)), repr(float(s)))
)";
    std::istringstream lines(test::runPython(script, bytesOf(both)));
    std::vector<std::vector<double>> reference;
    for(std::string line; std::getline(lines, line);) reference.push_back(test::numbers(line));
    ASSERT_FALSE(reference.empty());
    // Segments are compared by position, so the parser must also give them in the order of the
    // reference, best score first.
    ASSERT_EQ(result->lines.size(), reference.size());
    for(std::size_t i = 0; i < reference.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const auto& line = result->lines[i];
        ASSERT_EQ(reference[i].size(), 5u);
        EXPECT_FLOAT_EQ(line.start.x, static_cast<float>(reference[i][0]));
        EXPECT_FLOAT_EQ(line.start.y, static_cast<float>(reference[i][1]));
        EXPECT_FLOAT_EQ(line.end.x, static_cast<float>(reference[i][2]));
        EXPECT_FLOAT_EQ(line.end.y, static_cast<float>(reference[i][3]));
        EXPECT_FLOAT_EQ(line.confidence, static_cast<float>(reference[i][4]));
    }
}

// The FastSAM fixture's instances merged, later ones over earlier ones: many instances, a full-image
// box among them.
TEST_F(BetaParsersNumpyOnDevice, FastSamInstancesMergedIntoOneLabelImage) {
    // Both sides are checked before the mask goes to numpy, where reshape(S, S) would fail on
    // another number of bytes.
    constexpr std::uint32_t Side = 128;
    const auto fixture = test::fastSamTensors();
    Pipeline pipeline(device_);
    auto parser = pipeline.create<beta::node::FastSAMParser>();
    parser->setNumClasses(1);
    parser->setYoloOutputs({"yolo_0", "yolo_1", "yolo_2"});
    parser->setConfidenceThreshold(test::FastSamConfidence);
    parser->setIouThreshold(test::FastSamIou);
    parser->setMaskConfidence(test::FastSamMaskConfidence);
    auto in = parser->input.createInputQueue();
    auto out = parser->out.createOutputQueue();
    pipeline.start();
    EXPECT_FALSE(parser->runOnHost());
    in->send(test::message(fixture.tensors, 4));
    const auto result = test::nextMessage<SegmentationMask>(*out, 2 * test::patience());
    ASSERT_TRUE(result) << emulator_->log();
    pipeline.stop();
    ASSERT_EQ(result->getWidth(), Side);
    ASSERT_EQ(result->getHeight(), Side);

    // The shared script must define S, rows, masks and best, which the lines added here use.
    // Pixels outside all masks hold 255, and pixels of several masks keep the highest instance
    // number because later ones overwrite earlier ones. The line printed gives the instances, the
    // differing pixels, the distinct labels and whether there was a full-image box.
    const std::string script = std::string(test::fastSamInstancesScript()) + R"(
label = np.full((S, S), 255, dtype=np.uint8)
for n, m in enumerate(masks):
    label[m] = n
got = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(S, S)
print(len(rows), int(np.count_nonzero(label != got)), len(np.unique(label)), best is not None)
)";
    // The comparison runs inside the script this time, so it needs two files: the input tensors as
    // sys.argv[1] and the parser's mask as sys.argv[2].
    const test::ScratchDir scratch;
    const auto inputPath = scratch.write("tensors.raw", bytesOf(fixture.all));
    const auto gotPath = scratch.write("mask.raw", result->getMaskData());
    const auto output = test::runPythonScript(script, "", inputPath + " " + gotPath);
    std::istringstream words(output);
    // If the script prints nothing, or text instead of numbers, reading stops at the first value
    // and differing stays -1. The check for 0 then fails instead of passing by accident.
    long instances = -1, differing = -1, labels = -1;
    std::string fullImage;
    words >> instances >> differing >> labels >> fullImage;
    EXPECT_EQ(differing, 0) << output;
    // The fixture exercises what it claims: several instances left, and a full-image box among them.
    EXPECT_GT(instances, 5) << output;
    // Instances can be hidden completely by later ones. This count is taken after merging, so it
    // shows that several are still visible; the background value 255 counts as a label too.
    EXPECT_GT(labels, 4) << output;
    EXPECT_EQ(fullImage, "True") << output;
}

TEST_F(BetaParsersNumpyOnDevice, YuNetFacesFromPriorAnchors) {
    // 128 x 96 has anchors on all four levels (576 + 96 + 24 + 6) and tells width from height.
    constexpr unsigned Width = 128, Height = 96;
    // Each level has cells * sizes anchors: stride 8 gives 16 * 12 * 3 = 576, stride 16 gives 8 *
    // 6 * 2 = 96, stride 32 gives 4 * 3 * 2 = 24 and stride 64 gives 2 * 1 * 3 = 6. The script
    // asserts this total, so a new input size needs a new value here.
    constexpr int Anchors = 702;
    std::mt19937 random(64);
    // The ranges reach past 0 and 1 on purpose. A predicted overlap of 1.1 is cut to 1, so with a
    // confidence of 0.81 the score is sqrt(0.81) = 0.9; a negative product has no square root and
    // the anchor is skipped.
    std::uniform_real_distribution<float> offset(-3.0f, 3.0f), score(-0.2f, 1.0f), predicted(-0.2f, 1.2f);
    // Each anchor has 14 location values: four for the box and an x and y for each of five
    // landmarks. Of the two confidence values the reference uses the second.
    std::vector<float> loc(14 * Anchors), conf(2 * Anchors), iou(Anchors);
    for(auto& value : loc) value = offset(random);
    for(auto& value : conf) value = score(random);
    for(auto& value : iou) value = predicted(random);
    struct Case {
        const char* why;
        float confidenceThreshold;
        // A candidate is dropped when its overlap with a better face already kept is above this
        // value; an equal overlap is kept.
        float iouThreshold;
        // Limits the candidates, sorted by score, before suppression; 0 sets no limit.
        int maxDetections;
    };
    const Case cases[] = {
        {"many faces through suppression", 0.6f, 0.3f, 5000},
        {"the best three candidates before suppression", 0.5f, 0.2f, 3},
        {"0: every survivor", 0.7f, 0.5f, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        if(&c != &cases[0]) open();
        Pipeline pipeline(device_);
        auto parser = pipeline.create<beta::node::YuNetParser>();
        parser->setOutputLayerLoc("loc");
        parser->setOutputLayerConf("conf");
        parser->setOutputLayerIou("iou");
        parser->setInputSize(Width, Height);
        parser->setConfidenceThreshold(c.confidenceThreshold);
        parser->setIouThreshold(c.iouThreshold);
        parser->setMaxDetections(c.maxDetections);
        auto in = parser->input.createInputQueue();
        auto out = parser->out.createOutputQueue();
        pipeline.start();
        EXPECT_FALSE(parser->runOnHost()) << "decoded on the device";
        in->send(test::message({{"loc", {1, Anchors, 14}, loc}, {"conf", {1, Anchors, 2}, conf}, {"iou", {1, Anchors, 1}, iou}}, 9));
        const auto result = test::nextMessage<ImgDetections>(*out, 2 * test::patience());
        ASSERT_TRUE(result) << emulator_->log();
        pipeline.stop();
        EXPECT_EQ(result->getSequenceNum(), 9);

        // The order must match the slices in the script: for 702 anchors, loc takes floats 0 to
        // 9827, conf the next 1404 and iou the last 702.
        std::vector<float> all = loc;
        all.insert(all.end(), conf.begin(), conf.end());
        all.insert(all.end(), iou.begin(), iou.end());
        // Anchors per level and cell, single-precision decoding, greedy suppression without the
        // extra pixel, then the boxes centred and clamped; one line per face, best first.
        const std::string script = std::string(R"(
import sys, math, numpy as np
W, H, N = )") + std::to_string(Width) + ", " + std::to_string(Height) + ", " + std::to_string(Anchors) +
                                   R"(
ct, it, top = np.float32()" + floatText(c.confidenceThreshold) + "), np.float32(" + floatText(c.iouThreshold) + "), " +
                                   std::to_string(c.maxDetections) + R"(
x = np.fromfile(sys.argv[1], dtype='<f4')
loc, conf, iou = x[:14 * N].reshape(N, 14), x[14 * N:16 * N].reshape(N, 2), x[16 * N:]
anchors = []
for k, sizes in enumerate([[10, 16, 24], [32, 48], [64, 96], [128, 192, 256]]):
    stride = 2 ** (3 + k)
    for r in range((H + 1) // stride):
        for col in range((W + 1) // stride):
            for s in sizes:
                anchors.append([stride * (col + 0.5) / W, stride * (r + 0.5) / H, s / W, s / H])
anchors = np.array(anchors, dtype=np.float32)
assert len(anchors) == N
f = np.float32
Wf, Hf = f(W), f(H)
cand = []
for i in range(N):
    p = f(min(max(iou[i], f(0)), f(1))) * conf[i, 1]
    if not p >= 0: continue
    sc = np.sqrt(p)
    if not sc > ct: continue
    ax, ay, aw, ah = anchors[i]
    d = loc[i]
    cx = (d[0] * f(0.1) * aw + ax) * Wf
    cy = (d[1] * f(0.1) * ah + ay) * Hf
    w = aw * np.exp(f(0.2) * d[2]) * Wf
    h = ah * np.exp(f(0.2) * d[3]) * Hf
    box = [(cx - f(0.5) * w) / Wf, (cy - f(0.5) * h) / Hf, w / Wf, h / Hf]
    marks = []
    for j in range(5):
        mx = (d[4 + 2 * j] * f(0.1) * aw + ax) * Wf
        my = (d[5 + 2 * j] * f(0.1) * ah + ay) * Hf
        marks += [f(math.trunc(float(mx))) / Wf, f(math.trunc(float(my))) / Hf]
    cand.append((float(sc), [float(v) for v in box], [float(v) for v in marks]))
def overlap(a, b):
    s = a[2] * a[3] + b[2] * b[3]
    if s <= 2.220446049250313e-16: return f(1)
    inter = 0.0
    if a[2] > 0 and a[3] > 0 and b[2] > 0 and b[3] > 0:
        iw = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
        ih = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
        if iw > 0 and ih > 0: inter = iw * ih
    return f(1) - f(1.0 - inter / (s - inter))
order = sorted(range(len(cand)), key=lambda i: -cand[i][0])
if top > 0: order = order[:top]
kept = []
for i in order:
    if all(not overlap(cand[i][1], cand[k][1]) > it for k in kept): kept.append(i)
clamp = lambda v: min(max(v, 0.0), 1.0)
for i in kept:
    sc, (bx, by, bw, bh), marks = cand[i]
    box = [float(f(bx) + f(0.5) * f(bw)), float(f(by) + f(0.5) * f(bh)), bw, bh]
    print(' '.join(repr(v) for v in [sc] + [clamp(v) for v in box] + [clamp(v) for v in marks]))
)";
        const auto reference = test::numbers(test::runPython(script, bytesOf(all)));
        // Each face is printed as 15 numbers: the score, the box centre and size, then five
        // landmark pairs. A remainder means the output was cut short or mixed with other text.
        ASSERT_EQ(reference.size() % 15, 0u);
        const std::size_t faces = reference.size() / 15;
        ASSERT_GT(faces, 0u) << "the fixture must give the parser faces to find";
        // The limit acts before suppression, so of three candidates fewer than three faces may
        // remain; hence at most, not exactly.
        if(c.maxDetections > 0) {
            EXPECT_LE(faces, static_cast<std::size_t>(c.maxDetections));
        }
        ASSERT_EQ(result->detections.size(), faces);
        for(std::size_t i = 0; i < faces; ++i) {
            SCOPED_TRACE(i);
            const double* e = reference.data() + 15 * i;
            const auto& d = result->detections[i];
            EXPECT_NEAR(d.confidence, e[0], 1e-6);
            // The reference turns the corner into a centre and then clamps each number by itself.
            // A corner at 0.9 with a width of 0.3 has its centre at 1.05, which becomes 1, while
            // the width stays 0.3.
            const auto box = d.getBoundingBox();
            EXPECT_NEAR(box.center.x, e[1], 1e-5);
            EXPECT_NEAR(box.center.y, e[2], 1e-5);
            EXPECT_NEAR(box.size.width, e[3], 1e-5);
            EXPECT_NEAR(box.size.height, e[4], 1e-5);
            const auto marks = d.getKeypoints();
            ASSERT_EQ(marks.size(), 5u);
            // Landmarks are cut to whole pixels before they are divided by the image size: x = 5.6
            // becomes 5 / 128 = 0.0390625. One pixel is about 0.008 across and 0.010 down, far
            // above the tolerance, so a landmark rounded the wrong way fails here.
            for(std::size_t k = 0; k < 5; ++k) {
                EXPECT_NEAR(marks[k].imageCoordinates.x, e[5 + 2 * k], 1e-6) << "landmark " << k;
                EXPECT_NEAR(marks[k].imageCoordinates.y, e[6 + 2 * k], 1e-6) << "landmark " << k;
            }
        }
    }
}

}  // namespace
}  // namespace zel
