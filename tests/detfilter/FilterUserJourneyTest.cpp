// The detections filter as an application uses it: a host pipeline without a device, two detection
// inputs in image spaces of their own (the source turned by 30 degrees, and the source at half
// scale) merged into a crop of the source given as the reference, fed and read through the
// application's queues. The oracle is numpy and OpenCV: each box's corners (the corner rule written
// out in Python) are carried into the reference by the transformations' matrices, and
// cv2.minAreaRect of them is the box the filter must send.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Oracle.hpp"
#include "support/Wait.hpp"
#include "zelvio/pipeline/InputQueue.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgDetectionsFilterConfig.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"

namespace zel {
namespace {

using nlohmann::json;

constexpr const char* kOracle = R"PY(
import json, math, sys
import numpy as np
import cv2

doc = json.load(sys.stdin)
def corners(cx, cy, w, h, angle):
    # The rectangle's corner rule: offsets (-w/2, -h/2), (+, -), (+, +), (-, +), turned by angle.
    t = math.pi * angle / 180.0
    s, c = math.sin(t), math.cos(t)
    return [((dx * c - dy * s) + cx, (dx * s + dy * c) + cy) for dx, dy in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2))]
ref = np.array(doc["reference"], dtype=np.float64)
boxes, expected = [], []
for o in doc["objects"]:
    m = np.array(doc["inputs"][o["input"]], dtype=np.float64)
    cx, cy, w, h = o["source"]
    centre = m @ np.array([cx, cy, 1.0])
    centre = centre[:2] / centre[2]
    angle = math.degrees(math.atan2(m[1][0], m[0][0]))
    box = [centre[0], centre[1], w * math.hypot(m[0][0], m[1][0]), h * math.hypot(m[0][1], m[1][1]), angle]
    boxes.append(box)
    into = ref @ np.linalg.inv(m)
    pts = []
    for x, y in corners(*box):
        p = into @ np.array([x, y, 1.0])
        pts.append(p[:2] / p[2])
    rect = cv2.minAreaRect(np.array(pts, dtype=np.float32))
    expected.append(cv2.boxPoints(rect).tolist())
json.dump({"boxes": boxes, "corners": expected}, sys.stdout)
)PY";

json matrixJson(const ImgTransformation& t) {
    json rows = json::array();
    for(const auto& row : t.getMatrix()) rows.push_back(json::array({row[0], row[1], row[2]}));
    return rows;
}

ImgTransformation source() {
    ImgTransformation t;
    t.setSourceSize(1280, 960).setSize(1280, 960);
    t.setIntrinsicMatrix({{{1000.0f, 0.0f, 640.0f}, {0.0f, 1000.0f, 480.0f}, {0.0f, 0.0f, 1.0f}}});
    return t;
}

// The four corners of `a` each lie within `tolerance` pixels of a distinct corner of `b`.
void expectSameCorners(const std::vector<std::pair<float, float>>& a, const json& b, float tolerance) {
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), 4u);
    std::vector<bool> used(4, false);
    for(const auto& [x, y] : a) {
        bool found = false;
        for(std::size_t k = 0; k < 4 && !found; ++k) {
            if(used[k]) continue;
            if(std::fabs(x - b[k][0].get<float>()) <= tolerance && std::fabs(y - b[k][1].get<float>()) <= tolerance) used[k] = found = true;
        }
        EXPECT_TRUE(found) << "corner (" << x << ", " << y << ") not among " << b.dump();
    }
}

TEST(FilterUserJourney, TwoImageSpacesMergedIntoACropOfTheSource) {
    auto turned = source();
    turned.addRotation(30.0f, Point2f(640.0f, 480.0f, false));
    auto halved = source();
    halved.addScale(0.5f, 0.5f);
    auto crop = source();
    crop.addCrop(100, 50, 800, 600);

    // Objects in source pixels, the input that sees each, label and confidence. Object 0 is seen by
    // both inputs; object 3 lies outside the crop; object 4 has a rejected label.
    struct Object {
        const char* input;
        std::vector<float> source;  // cx, cy, w, h
        std::uint32_t label;
        float confidence;
    };
    const std::vector<Object> objects{
        {"a", {500, 400, 120, 80}, 1, 0.9f},
        {"a", {820, 300, 60, 100}, 2, 0.8f},
        {"b", {500, 400, 120, 80}, 1, 0.6f},
        {"b", {40, 900, 40, 40}, 1, 0.7f},
        {"b", {600, 500, 50, 50}, 5, 0.95f},
    };
    json request{{"reference", matrixJson(crop)}, {"inputs", {{"a", matrixJson(turned)}, {"b", matrixJson(halved)}}}, {"objects", json::array()}};
    for(const auto& o : objects) request["objects"].push_back({{"input", o.input}, {"source", o.source}});
    const auto oracle = json::parse(test::runPythonScript(kOracle, request.dump()));

    const auto inputMessage = [&](const char* input, const ImgTransformation& t, std::int64_t sequence) {
        const auto size = t.getSize();
        const auto w = static_cast<float>(size.first), h = static_cast<float>(size.second);
        auto m = std::make_shared<ImgDetections>();
        for(std::size_t i = 0; i < objects.size(); ++i) {
            if(std::string(objects[i].input) != input) continue;
            const auto& b = oracle["boxes"][i];
            const RotatedRect box(Point2f(b[0].get<float>() / w, b[1].get<float>() / h, true), Size2f(b[2].get<float>() / w, b[3].get<float>() / h, true), b[4].get<float>());
            m->detections.emplace_back(box, objects[i].confidence, objects[i].label);
        }
        m->setTransformation(t);
        m->setSequenceNum(sequence);
        return m;
    };

    struct Case {
        const char* why;
        std::int32_t overlapMode;
        bool regionAroundObjectZero;
        std::vector<std::size_t> sent;  // objects, in output order
    };
    const std::vector<Case> cases{
        {"the object both inputs see is sent once, by the more confident input", 1, false, {0, 1}},
        {"without overlap handling each input's view is sent", 0, false, {0, 1, 2}},
        {"a region of interest around object 0 keeps it alone", 1, true, {0}},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Pipeline pipeline(false);
        auto filter = pipeline.create<node::ImgDetectionsFilter>();
        filter->initialConfig->reference = crop;
        filter->initialConfig->labelsToReject = std::vector<std::uint32_t>{5};
        filter->initialConfig->overlapMode = c.overlapMode;
        // Object 0 covers crop pixels 340..460 x 310..390.
        if(c.regionAroundObjectZero) filter->initialConfig->regionOfInterest = Rect(320.0f, 300.0f, 160.0f, 100.0f);
        auto a = filter->inputs["a"].createInputQueue();
        auto b = filter->inputs["b"].createInputQueue();
        auto out = filter->out.createOutputQueue();
        pipeline.start();
        a->send(inputMessage("a", turned, 7));
        b->send(inputMessage("b", halved, 8));
        bool timedOut = false;
        const auto result = out->get<ImgDetections>(test::patience(), timedOut);
        ASSERT_TRUE(result) << "no result";
        pipeline.stop();

        ASSERT_EQ(result->detections.size(), c.sent.size());
        ASSERT_TRUE(result->transformation.has_value());
        EXPECT_TRUE(result->transformation->isEqualTransformation(crop)) << "the output is in the reference's space";
        for(std::size_t k = 0; k < c.sent.size(); ++k) {
            SCOPED_TRACE(k);
            const auto& d = result->detections[k];
            const auto& o = objects[c.sent[k]];
            EXPECT_EQ(d.label, o.label);
            EXPECT_FLOAT_EQ(d.confidence, o.confidence);
            const auto box = d.getBoundingBox();
            const RotatedRect pixels(Point2f(box.center.x * 800.0f, box.center.y * 600.0f, false), Size2f(box.size.width * 800.0f, box.size.height * 600.0f, false), box.angle);
            std::vector<std::pair<float, float>> points;
            for(const auto& p : pixels.getPoints()) points.emplace_back(p.x, p.y);
            expectSameCorners(points, oracle["corners"][c.sent[k]], 0.05f);
        }
    }
}

}  // namespace
}  // namespace zel
