// The detector parsers placed on an emulated QEL4 device, each checked against numpy (python3-numpy)
// decoding the same tensors as the parser's documentation states it, never against the library's
// decoding: the SCRFD face parser (anchor points of every stride, distances times the stride, an
// inclusive score threshold, suppression with pixel-inclusive areas, the detection limit after
// suppression, boxes and keypoints normalised and clamped).
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "betanodes/BetaFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/beta/node/SCRFDParser.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"

namespace zel {
namespace {

// The values as float32 bytes, the input of the numpy scripts.
std::vector<std::uint8_t> bytesOf(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A float as Python reads it back to the same float32.
std::string floatText(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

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

class BetaDetectorsNumpyOnDevice : public ::testing::Test {
   protected:
    void SetUp() override {
        setenv("ZELVIO_TELEMETRY", "0", 0);
        setenv("ZELVIO_DISABLE_STARTUP_NOTIFICATIONS", "1", 0);
        setenv("ZELVIO_AUTOCALIBRATION", "OFF", 1);
    }

    // Runs a parser configured by `configure` on a fresh emulated QEL4 (a pipeline that stops closes
    // its device), sends it one message of `tensors` and returns what it sends back.
    template <typename Parser, typename Configure>
    std::shared_ptr<ImgDetections> decodeOnDevice(Configure configure, const std::vector<test::Tensor>& tensors, std::int64_t sequence) {
        device_.reset();
        emulator_.reset();
        test::EmulatorOptions options;
        options.description = {{"platform", "QEL4"}};
        emulator_ = std::make_unique<test::Emulator>(options);
        device_ = std::make_shared<Device>(emulator_->deviceInfo());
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

    std::unique_ptr<test::Emulator> emulator_;
    std::shared_ptr<Device> device_;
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
ct, it, top = f()") + floatText(c.confidenceThreshold) + "), f(" + floatText(c.iouThreshold) + "), " +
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
        const auto reference = readReference(test::runPython(script, bytesOf(all)));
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
            const auto box = d.getBoundingBox();
            EXPECT_FLOAT_EQ(box.center.x, static_cast<float>(rows[i][1]));
            EXPECT_FLOAT_EQ(box.center.y, static_cast<float>(rows[i][2]));
            EXPECT_FLOAT_EQ(box.size.width, static_cast<float>(rows[i][3]));
            EXPECT_FLOAT_EQ(box.size.height, static_cast<float>(rows[i][4]));
            EXPECT_EQ(box.angle, 0.0f);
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

}  // namespace
}  // namespace zel
