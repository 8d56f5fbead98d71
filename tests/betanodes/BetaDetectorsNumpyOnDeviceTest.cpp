// The detector parsers placed on an emulated QEL4 device, each checked against numpy (python3-numpy)
// decoding the same tensors as the parser's documentation states it, never against the library's
// decoding: the SCRFD face parser (anchor points of every stride, distances times the stride, an
// inclusive score threshold, suppression with pixel-inclusive areas, the detection limit after
// suppression, boxes and keypoints normalised and clamped) and the palm parser (the fixed SSD anchors
// of its scale, a logistic score threshold, rotated squares from the box and two keypoints with their
// corners cut to whole pixels, suppression over the axis boxes after the best candidates are taken,
// sizes clamped and angles rounded) and the RF-DETR parser (a sigmoid per class logit, queries walked
// best first up to the limit, corners clamped, names beyond the list made up, and in segmentation
// mode each query's mask logits cropped to its box, thresholded, scaled to the input and merged with
// the better detections first, at most 255 of them) and the text parser (the probability map
// binarised and dilated, outer shapes above the area floor, the largest ones up to the limit, each
// shape's smallest rotated rectangle with its corners ordered, scored by the mean probability inside
// it drawn smaller, small and weak boxes dropped, centre, enlarged size and angle). OpenCV's Python
// binding (python3-opencv) does the image steps of the text reference, as the parser's documentation
// names them; the corner order, the score's pairwise sum, the thresholds and the box are numpy's.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "betanodes/ParserDeviceFixture.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/MPPalmDetectionParser.hpp"
#include "zelvio/beta/node/PPTextDetectionParser.hpp"
#include "zelvio/beta/node/RFDETRParser.hpp"
#include "zelvio/beta/node/SCRFDParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"

namespace zel {
namespace {

// What a reference script prints: a first line of facts about the fixture, then one line of numbers
// per expected detection, best first.
struct Reference {
    std::vector<double> facts;
    std::vector<std::vector<double>> rows;
};

Reference readReference(const std::string& output) {
    Reference reference;
    std::istringstream lines(output);
    std::string line;
    if(std::getline(lines, line)) reference.facts = test::numbers(line);
    while(std::getline(lines, line)) reference.rows.push_back(test::numbers(line));
    return reference;
}

// A detection's box against a reference row: centre x, centre y, width and height from column
// `first` on, to the float the device sends, and the box's angle exactly.
void expectBox(const ImgDetection& detection, const std::vector<double>& row, std::size_t first, float angle) {
    const auto box = detection.getBoundingBox();
    EXPECT_FLOAT_EQ(box.center.x, static_cast<float>(row[first]));
    EXPECT_FLOAT_EQ(box.center.y, static_cast<float>(row[first + 1]));
    EXPECT_FLOAT_EQ(box.size.width, static_cast<float>(row[first + 2]));
    EXPECT_FLOAT_EQ(box.size.height, static_cast<float>(row[first + 3]));
    EXPECT_EQ(box.angle, angle);
}

class BetaDetectorsNumpyOnDevice : public test::ParserDevice {
   protected:
    // Runs a parser configured by `configure` on the device (a fresh one after the first run: a
    // pipeline that stops closes its device), sends it one message of `tensors` and returns what it
    // sends back.
    template <typename Parser, typename Configure>
    std::shared_ptr<ImgDetections> decodeOnDevice(Configure configure, const std::vector<test::Tensor>& tensors, std::int64_t sequence) {
        if(used_) open();
        used_ = true;
        Pipeline pipeline(device_);
        auto parser = pipeline.create<Parser>();
        configure(*parser);
        auto in = parser->input.createInputQueue();
        auto out = parser->out.createOutputQueue();
        pipeline.start();
        EXPECT_FALSE(parser->runOnHost()) << "decoded on the device";
        in->send(test::message(tensors, sequence));
        auto result = test::nextMessage<ImgDetections>(*out, 2 * test::patience());
        EXPECT_TRUE(result) << emulator_->log();
        pipeline.stop();
        if(result) {
            EXPECT_EQ(result->getSequenceNum(), sequence);
        }
        return result;
    }

    bool used_ = false;
};

// A 72 x 48 input: strides 8, 16 and 32 give grids of 9 x 6, 4 x 3 and 2 x 1 cells (the remainders
// of 72 / 16, 72 / 32 and 48 / 32 dropped), two anchors each. Random scores, box distances and
// keypoint offsets in stride units; boxes spill over every edge of the input.
TEST_F(BetaDetectorsNumpyOnDevice, ScrfdFacesFromEveryStride) {
    constexpr unsigned Width = 72, Height = 48;
    constexpr int Anchors = 2;
    const std::vector<std::int64_t> strides = {8, 16, 32};
    std::mt19937 random(23);
    std::uniform_real_distribution<float> score(0.0f, 0.8f), distance(0.3f, 1.6f), offset(-2.0f, 2.0f);
    std::vector<test::Tensor> tensors;
    std::vector<float> all;  // per stride: scores, box distances, keypoint offsets
    for(const auto stride : strides) {
        const auto cells = static_cast<std::uint32_t>((Height / stride) * (Width / stride) * Anchors);
        std::vector<float> scores(cells), boxes(4 * cells), points(10 * cells);
        for(auto& v : scores) v = score(random);
        for(auto& v : boxes) v = distance(random);
        for(auto& v : points) v = offset(random);
        if(stride == 32) {
            // The second cell's first anchor sits right on the lowest threshold used, apart from the others.
            scores[2] = 0.5f;
            for(int k = 0; k < 4; ++k) boxes[8 + k] = 0.25f;
        }
        const std::string suffix = std::to_string(stride);
        tensors.push_back({"score_" + suffix, {1, cells, 1}, scores});
        tensors.push_back({"bbox_" + suffix, {1, cells, 4}, boxes});
        tensors.push_back({"kps_" + suffix, {1, cells, 10}, points});
        for(const auto* part : {&scores, &boxes, &points}) all.insert(all.end(), part->begin(), part->end());
    }
    struct Case {
        const char* why;
        float confidenceThreshold;
        float iouThreshold;
        int maxDetections;
    };
    const Case cases[] = {
        {"a score equal to the threshold is a face; many faces through suppression", 0.5f, 0.3f, 100},
        {"the limit applies after suppression: the best four survivors", 0.4f, 0.2f, 4},
        {"a looser overlap threshold keeps more overlapping faces", 0.6f, 0.45f, 100},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto result = decodeOnDevice<beta::node::SCRFDParser>(
            [&](beta::node::SCRFDParser& parser) {
                parser.setOutputLayerNames({"score_8", "bbox_8", "kps_8", "score_16", "bbox_16", "kps_16", "score_32", "bbox_32", "kps_32"});
                parser.setFeatStrideFPN(strides);
                parser.setNumAnchors(Anchors);
                parser.setInputSize(Width, Height);
                parser.setLabelNames({"face", "unused"});
                parser.setConfidenceThreshold(c.confidenceThreshold);
                parser.setIouThreshold(c.iouThreshold);
                parser.setMaxDetections(c.maxDetections);
            },
            tensors,
            17);
        ASSERT_TRUE(result);

        // Anchor centres row by row, each cell's anchors together; candidates of all strides ordered
        // by score; greedy suppression over corner boxes with pixel-inclusive float32 areas.
        const std::string script = std::string(R"(
import sys, numpy as np
f = np.float32
W, H, A, strides = 72, 48, 2, [8, 16, 32]
ct, it, top = f()") + test::floatText(c.confidenceThreshold) + "), f(" + test::floatText(c.iouThreshold) + "), " +
                                   std::to_string(c.maxDetections) + R"(
x = np.fromfile(sys.argv[1], dtype='<f4')
at = 0
cand = []
for s in strides:
    rows, cols = H // s, W // s
    n = rows * cols * A
    score = x[at:at + n]; at += n
    dist = x[at:at + 4 * n].reshape(n, 4) * f(s); at += 4 * n
    kps = x[at:at + 10 * n].reshape(n, 10) * f(s); at += 10 * n
    centres = [(f(c * s), f(r * s)) for r in range(rows) for c in range(cols) for _ in range(A)]
    for i, (ax, ay) in enumerate(centres):
        if not score[i] >= ct: continue
        d = dist[i]
        box = [ax - d[0], ay - d[1], ax + d[2], ay + d[3]]
        points = [(ax if j % 2 == 0 else ay) + kps[i, j] for j in range(10)]
        cand.append((score[i], box, points, s == 32 and i == 2))
assert at == len(x)
cand.sort(key=lambda c: -c[0])
area = [(b[2] - b[0] + f(1)) * (b[3] - b[1] + f(1)) for _, b, _, _ in cand]
order, kept = list(range(len(cand))), []
while order:
    t = order.pop(0); kept.append(t)
    bt = cand[t][1]
    rest = []
    for u in order:
        bu = cand[u][1]
        iw = max(f(0), min(bt[2], bu[2]) - max(bt[0], bu[0]) + f(1))
        ih = max(f(0), min(bt[3], bu[3]) - max(bt[1], bu[1]) + f(1))
        inter = iw * ih
        if inter / (area[u] + area[t] - inter) <= it: rest.append(u)
    order = rest
taken = kept[:top]
clamp = lambda v: min(max(v, 0.0), 1.0)
lines, clamped = [], 0
for t in taken:
    sc, b, points, _ = cand[t]
    x1, x2 = clamp(float(b[0]) / W), clamp(float(b[2]) / W)
    y1, y2 = clamp(float(b[1]) / H), clamp(float(b[3]) / H)
    clamped += x1 == 0 or y1 == 0 or x2 == 1 or y2 == 1
    box = [clamp((x1 + x2) * 0.5), clamp((y1 + y2) * 0.5), clamp(x2 - x1), clamp(y2 - y1)]
    marks = [clamp(float(points[j]) / (W if j % 2 == 0 else H)) for j in range(10)]
    lines.append(' '.join(repr(float(f(v))) for v in [sc] + box + marks))
print(len(cand), len(kept), int(any(cand[t][3] for t in taken)), clamped)
print('\n'.join(lines))
)";
        const auto reference = readReference(test::runPython(script, test::bytesOf(all)));
        ASSERT_EQ(reference.facts.size(), 4u);
        // The fixture exercises what the case says: suppression drops candidates, boxes are clamped.
        EXPECT_GT(reference.facts[0], reference.facts[1]) << "suppression must drop some candidates";
        EXPECT_GT(reference.facts[3], 0) << "some faces must spill over an edge";
        if(c.maxDetections < 100) {
            EXPECT_GT(reference.facts[1], c.maxDetections) << "more survivors than the limit";
        }
        if(&c == &cases[0]) {
            EXPECT_EQ(reference.facts[2], 1) << "the face scored exactly at the threshold is found";
        }
        const auto& rows = reference.rows;
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(result->detections.size(), rows.size());
        for(std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("face " + std::to_string(i));
            ASSERT_EQ(rows[i].size(), 15u);
            const auto& d = result->detections[i];
            EXPECT_FLOAT_EQ(d.confidence, static_cast<float>(rows[i][0]));
            EXPECT_EQ(d.label, 0u);
            EXPECT_EQ(d.labelName, "face");
            expectBox(d, rows[i], 1, 0.0f);
            const auto marks = d.getKeypoints();
            ASSERT_EQ(marks.size(), 5u);
            for(std::size_t k = 0; k < 5; ++k) {
                EXPECT_FLOAT_EQ(marks[k].imageCoordinates.x, static_cast<float>(rows[i][5 + 2 * k])) << "keypoint " << k;
                EXPECT_FLOAT_EQ(marks[k].imageCoordinates.y, static_cast<float>(rows[i][6 + 2 * k])) << "keypoint " << k;
                EXPECT_EQ(marks[k].imageCoordinates.z, 0.0f);
                EXPECT_EQ(marks[k].confidence, -1.0f);
            }
        }
    }
}

// The greedy suppression shared by the palm reference: overlap in double precision rounded as the
// suppression documents it, stable by descending score, the best `top` candidates first.
const char* const NmsBoxesPython = R"(
def overlap(a, b):
    s = a[2] * a[3] + b[2] * b[3]
    if s <= 2.220446049250313e-16: return np.float32(1)
    inter = 0.0
    if a[2] > 0 and a[3] > 0 and b[2] > 0 and b[3] > 0:
        iw = min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0])
        ih = min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1])
        if iw > 0 and ih > 0: inter = iw * ih
    return np.float32(1) - np.float32(1.0 - inter / (s - inter))
def nms_boxes(boxes, scores, score_threshold, nms_threshold, top):
    order = [i for i in range(len(scores)) if scores[i] > score_threshold]
    order.sort(key=lambda i: -scores[i])
    if 0 < top < len(order): order = order[:top]
    kept = []
    for i in order:
        if all(not overlap(boxes[i], boxes[k]) > nms_threshold for k in kept): kept.append(i)
    return kept
)";

// Scale 128: 896 anchors (16 x 16 cells of two at stride 8, then 8 x 8 cells of six for the three
// layers at stride 16). Random raw scores and regressions: negative sizes drop candidates, keypoints
// 0 and 2 turn the squares every way, and one large palm is clamped to the whole picture.
TEST_F(BetaDetectorsNumpyOnDevice, PalmsAsRotatedSquares) {
    constexpr std::uint32_t Anchors = 896;
    std::mt19937 random(31);
    std::uniform_real_distribution<float> raw(-8.0f, 2.0f), shift(-15.0f, 15.0f), size(-4.0f, 50.0f), point(-30.0f, 30.0f);
    std::vector<float> boxes(Anchors * 18), scores(Anchors);
    for(auto& v : scores) v = raw(random);
    for(std::uint32_t i = 0; i < Anchors; ++i) {
        float* row = boxes.data() + 18 * i;
        row[0] = shift(random);
        row[1] = shift(random);
        row[2] = size(random);
        row[3] = size(random);
        for(int k = 4; k < 18; ++k) row[k] = point(random);
    }
    // Anchor 700 (a stride-16 cell): the best palm, 200 pixels across on a 128-pixel input.
    scores[700] = 6.0f;
    boxes[700 * 18 + 2] = 200.0f;
    boxes[700 * 18 + 3] = 190.0f;
    std::vector<float> all = boxes;
    all.insert(all.end(), scores.begin(), scores.end());
    struct Case {
        const char* why;
        bool scoresFirst;
        float confidenceThreshold;
        float iouThreshold;
        int maxDetections;
    };
    const Case cases[] = {
        {"many palms through suppression", false, 0.5f, 0.3f, 100},
        {"the best three candidates before suppression", false, 0.6f, 0.4f, 3},
        {"the score tensor first: the tensors are told apart by their last size", true, 0.55f, 0.5f, 100},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<test::Tensor> tensors = {{"regressors", {1, Anchors, 18}, boxes}, {"classificators", {1, Anchors, 1}, scores}};
        if(c.scoresFirst) std::swap(tensors[0], tensors[1]);
        const auto result = decodeOnDevice<beta::node::MPPalmDetectionParser>(
            [&](beta::node::MPPalmDetectionParser& parser) {
                parser.setScale(128);
                parser.setLabelNames({"palm", "hand"});
                parser.setConfidenceThreshold(c.confidenceThreshold);
                parser.setIouThreshold(c.iouThreshold);
                parser.setMaxDetections(c.maxDetections);
            },
            tensors,
            21);
        ASSERT_TRUE(result);

        const std::string script = std::string(R"(
import sys, math, numpy as np
f = np.float32
N, S = 896, 128.0
ct, it, top = f()") + test::floatText(c.confidenceThreshold) + "), f(" + test::floatText(c.iouThreshold) + "), " +
                                   std::to_string(c.maxDetections) + R"(
x = np.fromfile(sys.argv[1], dtype='<f4')
reg, raw = x[:18 * N].reshape(N, 18), x[18 * N:]
# Anchor centres: the stride-8 layer alone, then the three stride-16 layers as one group; two
# shapes per layer (the aspect ratio and the interpolated one), every anchor of size 1.
anchors = []
for stride, shapes in ((8, 2), (16, 6)):
    rows = cols = math.ceil(S / stride)
    for y in range(rows):
        for xx in range(cols):
            anchors += [((xx + 0.5) / cols, (y + 0.5) / rows, 1.0, 1.0)] * shapes
assert len(anchors) == N
score = f(1) / (np.exp(-raw) + f(1))
boxes, scores, angles, dropped = [], [], [], 0
for i in range(N):
    if not score[i] > ct: continue
    xc, yc, aw, ah = anchors[i]
    r = [float(v) for v in reg[i]]
    cx, cy = r[0] * aw / S + xc, r[1] * ah / S + yc
    w, h = (r[2] * aw / S + xc) - xc, (r[3] * ah / S + yc) - yc
    left, top_edge = cx - h * 0.5, cy - h * 0.5
    k = [(r[4 + 2 * j] * aw / S + xc, r[5 + 2 * j] * ah / S + yc) for j in range(7)]
    if w < 0 or h < 0:
        dropped += 1
        continue
    ux, uy = left + 0.5 * w, top_edge + 0.5 * h
    theta = math.pi / 2 - math.atan2(-(k[2][1] - k[0][1]), k[2][0] - k[0][0])
    theta = theta - math.floor((theta + math.pi) / (2 * math.pi)) * 2 * math.pi
    px, py = ux * S, uy * S
    L = h * S if h * S > w * S else w * S
    A, B = 0.5 * math.sin(theta) * L, 0.5 * math.cos(theta) * L
    p0 = (px - A - B, py + B - A)
    p1 = (px + A - B, py - B - A)
    p2 = (2 * px - p0[0], 2 * py - p0[1])
    p3 = (2 * px - p1[0], 2 * py - p1[1])
    P = [(float(math.trunc(a)), float(math.trunc(b))) for a, b in (p0, p1, p2, p3)]
    ccx = (P[0][0] + P[1][0] + P[2][0] + P[3][0]) * 0.25
    ccy = (P[0][1] + P[1][1] + P[2][1] + P[3][1]) * 0.25
    width = math.sqrt((P[3][0] - P[0][0]) ** 2 + (P[3][1] - P[0][1]) ** 2)
    height = math.sqrt((P[0][0] - P[1][0]) ** 2 + (P[0][1] - P[1][1]) ** 2)
    angle = math.atan2(P[3][1] - P[0][1], P[3][0] - P[0][0]) * 180 / math.pi
    boxes.append((ccx, ccy, width, height, ccx - width / 2, ccy - height / 2))
    scores.append(score[i])
    angles.append(angle)
)" + NmsBoxesPython + R"(
kept = nms_boxes([b[4:] + b[2:4] for b in boxes], scores, ct, it, top)
clamp = lambda v: min(max(v, f(0)), f(1))
lines, clamped = [], 0
for i in kept:
    box = [clamp(f(v) / f(S)) for v in boxes[i][:4]]
    clamped += any(v == 0 or v == 1 for v in box)
    lines.append(' '.join(repr(float(v)) for v in [scores[i]] + box + [float(np.round(angles[i]))]))
print(len(boxes), dropped, len(kept), clamped)
print('\n'.join(lines))
)";
        const auto reference = readReference(test::runPython(script, test::bytesOf(all)));
        ASSERT_EQ(reference.facts.size(), 4u);
        EXPECT_GT(reference.facts[1], 0) << "negative sizes must drop some candidates";
        EXPECT_GT(reference.facts[3], 0) << "some palms must be clamped";
        if(c.maxDetections < 100) {
            EXPECT_GT(reference.facts[0], c.maxDetections) << "more candidates than the limit";
        }
        const auto& rows = reference.rows;
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(result->detections.size(), rows.size());
        for(std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("palm " + std::to_string(i));
            ASSERT_EQ(rows[i].size(), 6u);
            const auto& d = result->detections[i];
            EXPECT_FLOAT_EQ(d.confidence, static_cast<float>(rows[i][0]));
            EXPECT_EQ(d.label, 0u);
            EXPECT_EQ(d.labelName, "palm");
            expectBox(d, rows[i], 1, static_cast<float>(rows[i][5]));
            EXPECT_TRUE(d.getKeypoints().empty());
        }
    }
}

// Random queries: boxes that spill over every edge, class logits around zero and one query whose
// logits are all NaN (it sorts first and takes a place of the walk without being kept). Label names
// for three of the classes: the others are named after their number.
TEST_F(BetaDetectorsNumpyOnDevice, RfDetrQueriesAndTheirMasks) {
    struct Case {
        const char* why;
        std::uint32_t queries, classes;
        std::uint32_t maskSide;  // 0: detection only
        unsigned inputWidth, inputHeight;
        float logitShift;
        float confidenceThreshold;
        int maxDetections;
        float maskConfidence;
    };
    const Case cases[] = {
        {"every query above the threshold", 40, 5, 0, 0, 0, 0.0f, 0.5f, 300, 0.5f},
        {"a limit of six places, one taken by the NaN query", 40, 5, 0, 0, 0, 0.0f, 0.3f, 6, 0.5f},
        {"masks scaled from 16 x 16 logits to a 48 x 32 input", 40, 5, 16, 48, 32, 0.0f, 0.5f, 300, 0.5f},
        {"300 queries above the threshold: 255 places for the mask, one taken by the NaN query", 300, 4, 8, 32, 24, 1.5f, 0.2f, 300, 0.6f},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::mt19937 random(c.queries + c.maskSide);
        std::uniform_real_distribution<float> centre(-0.1f, 1.1f), size(0.05f, 0.6f);
        std::normal_distribution<float> logit(c.logitShift, 2.0f), maskLogit(0.0f, 2.0f);
        std::vector<float> boxes(4 * c.queries), logits(c.classes * c.queries), masks(c.queries * c.maskSide * c.maskSide);
        for(std::uint32_t q = 0; q < c.queries; ++q) {
            boxes[4 * q + 0] = centre(random);
            boxes[4 * q + 1] = centre(random);
            boxes[4 * q + 2] = size(random);
            boxes[4 * q + 3] = size(random);
        }
        for(auto& v : logits) v = logit(random);
        for(std::uint32_t k = 0; k < c.classes; ++k) logits[7 * c.classes + k] = std::numeric_limits<float>::quiet_NaN();
        for(auto& v : masks) v = maskLogit(random);
        std::vector<test::Tensor> tensors = {{"boxes", {1, c.queries, 4}, boxes}, {"logits", {1, c.queries, c.classes}, logits}};
        std::vector<std::string> names = {"boxes", "logits"};
        if(c.maskSide > 0) {
            tensors.push_back({"masks", {1, c.queries, c.maskSide, c.maskSide}, masks});
            names.push_back("masks");
        }
        const auto result = decodeOnDevice<beta::node::RFDETRParser>(
            [&](beta::node::RFDETRParser& parser) {
                parser.setOutputLayerNames(names);
                parser.setLabelNames({"person", "bicycle", "car"});
                if(c.maskSide > 0) parser.setInputSize(c.inputWidth, c.inputHeight);
                parser.setConfidenceThreshold(c.confidenceThreshold);
                parser.setMaxDetections(c.maxDetections);
                parser.setMaskConfidence(c.maskConfidence);
            },
            tensors,
            33);
        ASSERT_TRUE(result);
        const test::ScratchDir scratch;
        std::vector<float> all = boxes;
        all.insert(all.end(), logits.begin(), logits.end());
        if(c.maskSide > 0) all.insert(all.end(), masks.begin(), masks.end());
        const auto inputPath = scratch.write("tensors.raw", test::bytesOf(all));
        const auto maskPath = scratch.write("mask.raw", result->getMaskData().value_or(std::vector<std::uint8_t>{}));

        const std::string script = std::string(R"(
import sys, numpy as np
f = np.float32
N, K, M, IW, IH = )") + std::to_string(c.queries) + ", " + std::to_string(c.classes) + ", " + std::to_string(c.maskSide) + ", " +
                                   std::to_string(c.inputWidth) + ", " + std::to_string(c.inputHeight) + R"(
ct, top, mc = f()" + test::floatText(c.confidenceThreshold) + "), " + std::to_string(c.maxDetections) + ", f(" +
                                   test::floatText(c.maskConfidence) + R"()
names = ['person', 'bicycle', 'car']
x = np.fromfile(sys.argv[1], dtype='<f4')
boxes, logits = x[:4 * N].reshape(N, 4), x[4 * N:4 * N + N * K].reshape(N, K)
masks = x[4 * N + N * K:].reshape(N, M, M) if M else None
def sigmoid(v):
    with np.errstate(over='ignore', invalid='ignore'):
        e = np.exp(v)
        return np.where(v >= 0, f(1) / (f(1) + np.exp(-v)), e / (f(1) + e)).astype(f)
p = sigmoid(logits)
scores, labels = [], []
for q in range(N):
    nan = np.isnan(p[q])
    j = int(np.argmax(nan)) if nan.any() else int(np.argmax(p[q]))
    scores.append(p[q, j]); labels.append(j)
# Ascending with NaN last, then reversed: best first, NaN before everything.
order = sorted(range(N), key=lambda q: (bool(np.isnan(scores[q])), 0.0 if np.isnan(scores[q]) else float(scores[q])))[::-1]
limit, ignored = top, 0
if M:
    count = sum(1 for q in order[:min(top, N)] if scores[q] > ct)
    ignored = max(0, count - 255)
    limit = min(top, 255)
walk = order[:min(limit, N)]
kept = [q for q in walk if scores[q] > ct]
clamp = lambda v: min(max(v, f(0)), f(1))
lines, clamped, made_up = [], 0, 0
for q in kept:
    cx, cy, w, h = boxes[q]
    x0, y0 = clamp(cx - f(0.5) * w), clamp(cy - f(0.5) * h)
    x1, y1 = clamp(cx + f(0.5) * w), clamp(cy + f(0.5) * h)
    clamped += x0 == 0 or y0 == 0 or x1 == 1 or y1 == 1
    name = names[labels[q]] if labels[q] < len(names) else 'class_%d' % labels[q]
    made_up += labels[q] >= len(names)
    box = [(x0 + x1) * f(0.5), (y0 + y1) * f(0.5), x1 - x0, y1 - y0]
    lines.append(name + ' ' + ' '.join(repr(float(v)) for v in [scores[q], labels[q]] + box))
# The instance mask: each kept query's probabilities cropped to its unclamped box in logit cells,
# thresholded, scaled to the input by nearest neighbour, taken where no better detection is.
differing, covered = 0, 0
if M:
    seg = np.full((IH, IW), 255, dtype=np.uint8)
    rows = np.minimum(M - 1, np.floor(np.arange(IH) * (1.0 / (IH / M))).astype(int))
    cols = np.minimum(M - 1, np.floor(np.arange(IW) * (1.0 / (IW / M))).astype(int))
    cells = np.arange(M, dtype=np.float64)
    for i, q in enumerate(kept):
        bx, by, bw, bh = (float(v) * M for v in boxes[q])
        inside_r = (by - 0.5 * bh <= cells) & (cells < by + 0.5 * bh)
        inside_c = (bx - 0.5 * bw <= cells) & (cells < bx + 0.5 * bw)
        prob = sigmoid(masks[q]) * (inside_r[:, None] & inside_c[None, :]).astype(f)
        big = (prob > mc)[rows][:, cols]
        seg[big & (seg == 255)] = i
    got = np.fromfile(sys.argv[2], dtype=np.uint8)
    differing = int(np.count_nonzero(got != seg.reshape(-1))) if got.size == seg.size else -1
    covered = len(np.unique(seg))
ties = len(kept) - len(set(float(scores[q]) for q in kept))
print(len(kept), ignored, int(7 in walk), clamped, made_up, differing, covered, ties)
print('\n'.join(lines))
)";
        const auto output = test::runPythonScript(script, "", inputPath + " " + maskPath);
        std::istringstream text(output);
        std::string line;
        ASSERT_TRUE(std::getline(text, line)) << output;
        const auto facts = test::numbers(line);
        ASSERT_EQ(facts.size(), 8u) << output;
        // The fixture exercises what the case says.
        EXPECT_GT(facts[3], 0) << "some boxes must be clamped";
        EXPECT_GT(facts[4], 0) << "some labels must lie beyond the names";
        EXPECT_EQ(facts[7], 0) << "the order of equal scores is not fixed: keep scores apart";
        if(c.maxDetections < 300) {
            EXPECT_EQ(facts[2], 1) << "the NaN query takes a place of the walk";
            EXPECT_EQ(facts[0], c.maxDetections - 1);
        }
        if(c.queries > 255) {
            EXPECT_EQ(facts[0], 254);
            EXPECT_GT(facts[1], 0) << "instances beyond the mask's 255";
        }
        if(c.maskSide > 0) {
            ASSERT_EQ(result->getSegmentationMaskWidth(), c.inputWidth);
            ASSERT_EQ(result->getSegmentationMaskHeight(), c.inputHeight);
            EXPECT_EQ(facts[5], 0) << "pixels of the instance mask that differ";
            EXPECT_GT(facts[6], 4) << "several instances in the mask";
        } else {
            EXPECT_FALSE(result->getMaskData().has_value() && !result->getMaskData()->empty()) << "no mask without mask logits";
        }
        std::vector<std::string> labelNames;
        std::vector<std::vector<double>> rows;
        while(std::getline(text, line)) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            labelNames.push_back(name);
            rows.push_back(test::numbers(line.substr(name.size())));
        }
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(facts[0]));
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(result->detections.size(), rows.size());
        for(std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("detection " + std::to_string(i));
            ASSERT_EQ(rows[i].size(), 6u);
            const auto& d = result->detections[i];
            EXPECT_NEAR(d.confidence, rows[i][0], 1e-6);
            EXPECT_EQ(d.label, static_cast<std::uint32_t>(rows[i][1]));
            EXPECT_EQ(d.labelName, labelNames[i]);
            expectBox(d, rows[i], 2, 0.0f);
        }
    }
}

// A 96 x 64 probability map on a background below every mask threshold used: a text line too long
// for the map once enlarged, two lines turned either way, a faint region whose score stays under
// the confidence threshold, a thin stroke and a small blot (both too small for a box) and one pixel
// (too small an area).
std::vector<float> textMap(std::mt19937& random) {
    constexpr int Width = 96, Height = 64;
    std::uniform_real_distribution<float> background(0.0f, 0.25f), noise(-0.05f, 0.05f);
    std::vector<float> map(Width * Height);
    for(auto& v : map) v = background(random);
    struct Region {
        float cx, cy, halfWidth, halfHeight, degrees, level;
    };
    const Region regions[] = {
        {48.0f, 7.0f, 39.0f, 5.0f, 0.0f, 0.8f},     // enlarged past the map's width
        {68.0f, 33.0f, 20.0f, 7.0f, 22.0f, 0.9f},   // turned clockwise on the screen
        {24.0f, 41.0f, 16.0f, 6.0f, -31.0f, 0.85f}, // turned the other way
        {82.0f, 56.0f, 10.0f, 5.0f, 0.0f, 0.36f},   // above the mask threshold, a weak score
        {42.0f, 59.0f, 15.0f, 0.6f, 0.0f, 0.9f},    // a stroke thinner than the smallest box
        {5.0f, 58.0f, 1.0f, 1.0f, 0.0f, 0.9f},      // a blot too small for a box
        {94.0f, 18.0f, 0.2f, 0.2f, 0.0f, 0.9f},     // one pixel: too small an area
    };
    for(const auto& r : regions) {
        const float turn = r.degrees * 3.14159265f / 180.0f;
        for(int y = 0; y < Height; ++y) {
            for(int x = 0; x < Width; ++x) {
                const float dx = static_cast<float>(x) - r.cx, dy = static_cast<float>(y) - r.cy;
                const float u = dx * std::cos(turn) + dy * std::sin(turn), v = -dx * std::sin(turn) + dy * std::cos(turn);
                if(std::abs(u) <= r.halfWidth && std::abs(v) <= r.halfHeight) map[y * Width + x] = std::min(1.0f, r.level + noise(random));
            }
        }
    }
    return map;
}

TEST_F(BetaDetectorsNumpyOnDevice, TextBoxesFromTheProbabilityMap) {
    constexpr std::uint32_t Width = 96, Height = 64;
    std::mt19937 random(47);
    const auto map = textMap(random);
    struct Case {
        const char* why;
        bool channelsLast;
        float maskThreshold;
        float confidenceThreshold;
        int maxDetections;
    };
    const Case cases[] = {
        {"every region that makes a box, the faint one dropped by its score", false, 0.3f, 0.5f, 100},
        {"the faint region kept by a lower confidence threshold", false, 0.3f, 0.3f, 100},
        {"the two largest regions only (their order is not fixed)", false, 0.3f, 0.3f, 2},
        {"the map stored channel-last, a higher mask threshold", true, 0.5f, 0.5f, 100},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::Tensor tensor{"map", {1, 1, Height, Width}, map};
        if(c.channelsLast) {
            tensor.dims = {1, Height, Width, 1};
            tensor.order = TensorInfo::StorageOrder::NHWC;
        }
        const auto result = decodeOnDevice<beta::node::PPTextDetectionParser>(
            [&](beta::node::PPTextDetectionParser& parser) {
                parser.setOutputLayerName("map");
                parser.setMaskThreshold(c.maskThreshold);
                parser.setConfidenceThreshold(c.confidenceThreshold);
                parser.setMaxDetections(c.maxDetections);
            },
            {tensor},
            45);
        ASSERT_TRUE(result);

        const std::string script = std::string(R"(
import sys, math, numpy as np, cv2
f = np.float32
H, W = 64, 96
mt, ct, top = f()") + test::floatText(c.maskThreshold) + "), f(" + test::floatText(c.confidenceThreshold) + "), " +
                                   std::to_string(c.maxDetections) + R"(
P = np.fromfile(sys.argv[1], dtype='<f4').reshape(H, W)
def pairwise(v):
    n = len(v)
    if n < 8:
        s = f(-0.0)
        for e in v: s = f(s + e)
        return s
    if n <= 128:
        r = v[:8].copy()
        i = 8
        while i + 8 <= n:
            r = (r + v[i:i + 8]).astype(f); i += 8
        s = f(f(f(r[0] + r[1]) + f(r[2] + r[3])) + f(f(r[4] + r[5]) + f(r[6] + r[7])))
        for e in v[i:]: s = f(s + e)
        return s
    m = (n // 2) - (n // 2) % 8
    return f(pairwise(v[:m]) + pairwise(v[m:]))
B = cv2.dilate((P > mt).astype(np.uint8), np.ones((3, 3), np.uint8), iterations=1)
contours, _ = cv2.findContours(B, cv2.RETR_LIST, cv2.CHAIN_APPROX_SIMPLE)
shapes = [(cv2.contourArea(k), k) for k in contours]
tiny = sum(1 for a, _ in shapes if not a > 8)
shapes = [s for s in shapes if s[0] > 8]
qualifying = len(shapes)
boundary_tie = 0
if top < len(shapes):
    areas = sorted((a for a, _ in shapes), reverse=True)
    boundary_tie = int(areas[top - 1] == areas[top])
    shapes = sorted(shapes, key=lambda s: -s[0])[:top]
lines, small, weak = [], 0, 0
for _, k in shapes:
    pts = cv2.boxPoints(cv2.minAreaRect(k)).astype(f)
    idx = sorted(range(4), key=lambda i: pts[i][0])
    a, b, c2, d = (pts[i] for i in idx)
    tl, bl = (a, b) if b[1] > a[1] else (b, a)
    tr, br = (c2, d) if d[1] > c2[1] else (d, c2)
    assert tl[0] < tr[0] and tl[1] < bl[1] and tr[1] < br[1] and bl[0] < br[0]
    angle = np.arctan2(f(tr[1] - tl[1]), f(tr[0] - tl[0]))
    width = np.hypot(f(tl[0] - tr[0]), f(tl[1] - tr[1]))
    height = np.hypot(f(tr[0] - br[0]), f(tr[1] - br[1]))
    if min(width, height) < 8:
        small += 1
        continue
    poly = np.array([[math.trunc(tl[0] + 2), math.trunc(tl[1] + 2)], [math.trunc(tr[0] - 2), math.trunc(tr[1] + 2)],
                     [math.trunc(br[0] - 2), math.trunc(br[1] - 2)], [math.trunc(bl[0] + 2), math.trunc(bl[1] - 2)]], dtype=np.int32)
    inside = np.zeros((H, W), dtype=np.uint8)
    cv2.fillPoly(inside, [poly], 1, lineType=cv2.LINE_8, shift=0)
    total = pairwise((inside.astype(f) * P).reshape(-1))
    score = float(total) / (float(np.count_nonzero(inside)) + 0.00001)
    if float(ct) > score:
        weak += 1
        continue
    cx = f(f(f(f(tr[0] + tl[0]) + br[0]) + bl[0]) * f(0.25)) / f(W)
    cy = f(f(f(f(tr[1] + tl[1]) + br[1]) + bl[1]) * f(0.25)) / f(H)
    bw = f(float(width) * math.sqrt(2)) / f(W)
    bh = f(float(height) * math.sqrt(2)) / f(H)
    box = [min(max(v, f(0)), f(1)) for v in (cx, cy, bw, bh)]
    lines.append(' '.join(repr(float(v)) for v in [f(score)] + box + [float(np.round(f(angle * f(57.29578))))]))
print(qualifying, tiny, small, weak, boundary_tie, sum(1 for l in lines if ' 1.0 ' in l))
print('\n'.join(lines))
)";
        auto reference = readReference(test::runPython(script, test::bytesOf(map)));
        ASSERT_EQ(reference.facts.size(), 6u);
        // The fixture exercises what the case says.
        EXPECT_GT(reference.facts[1], 0) << "a shape under the area floor";
        EXPECT_EQ(reference.facts[4], 0) << "which of equal areas is kept at the limit is not fixed: keep areas apart";
        if(c.maxDetections == 100) {
            EXPECT_GT(reference.facts[2], 0) << "a shape too small for a box";
            EXPECT_GT(reference.facts[5], 0) << "a size clamped to the map";
        }
        if(c.confidenceThreshold == 0.5f && c.maskThreshold < 0.36f) {
            EXPECT_GT(reference.facts[3], 0) << "the faint region's box under the confidence threshold";
        }
        auto& rows = reference.rows;
        ASSERT_FALSE(rows.empty());
        ASSERT_EQ(result->detections.size(), rows.size());
        std::vector<ImgDetection> got = result->detections;
        if(c.maxDetections < 100) {
            // The largest regions in no fixed order: both sides by centre.
            const auto byCentre = [](const ImgDetection& a, const ImgDetection& b) { return a.getBoundingBox().center.x < b.getBoundingBox().center.x; };
            std::sort(got.begin(), got.end(), byCentre);
            std::sort(rows.begin(), rows.end(), [](const std::vector<double>& a, const std::vector<double>& b) { return a.at(1) < b.at(1); });
        }
        for(std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE("text box " + std::to_string(i));
            ASSERT_EQ(rows[i].size(), 6u);
            const auto& d = got[i];
            // The same pairwise sum of the same float32 products: the same score to the last bits.
            EXPECT_FLOAT_EQ(d.confidence, static_cast<float>(rows[i][0]));
            EXPECT_EQ(d.label, 0u);
            EXPECT_EQ(d.labelName, "");
            expectBox(d, rows[i], 1, static_cast<float>(rows[i][5]));
        }
    }
}

}  // namespace
}  // namespace zel
