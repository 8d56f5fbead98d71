// Detection networks as users build them from NN archives, one archive per parser family (YOLO
// grids with and without anchors, with keypoints and with instance masks, the end-to-end form and
// SSD rows), non-default thresholds and class lists, on a camera whose frames the build asks at the
// model's size, the parser on a QEL4 device (the model a DLC file) and on the host beside a QEL2 one
// (a compiled blob). The emulated network puts out fixed tensors planted with objects; the oracle is
// a numpy decoder written from the decoding formulas that reads the raw payload of the network's own
// output (the group's outNetwork) through its own strides, with python3-opencv's bilinear resize for
// the instance masks, and the planted objects themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nnarchive/ArchiveFixtures.hpp"
#include "support/Emulator.hpp"
#include "support/Oracle.hpp"
#include "support/QuietDevice.hpp"
#include "support/SyntheticBlob.hpp"
#include "support/TestUtil.hpp"
#include "support/ExpectMessage.hpp"
#include "support/Wait.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"
#include "zelvio/pipeline/node/Camera.hpp"
#include "zelvio/pipeline/node/DetectionNetwork.hpp"

namespace zel {
namespace {

// The network's input: smaller than the camera's sensor and of another aspect, so the camera
// output the build asks for is scaled to it.
constexpr int NetWidth = 320, NetHeight = 256;
const std::vector<std::string> ClassNames = {"cat", "dog", "owl"};
constexpr float ConfidenceThreshold = 0.3f;  // below the 0.5 a parser starts with
constexpr float IouThreshold = 0.45f;

// One output tensor of the emulated network: its grid, storage form and the value of each
// (channel, row, column) element; the emulator stores the values in storage order.
struct Layer {
    std::string name;
    int channels, height, width;
    std::string dataType = "FP16";
    std::string order = "NCHW";  // NCHW, NHWC or CHW
    float scale = 0.0f;          // quantised when not 0
    std::function<float(int c, int y, int x)> value;

    nlohmann::json description() const {
        std::vector<std::uint32_t> dims;
        if(order == "NCHW") dims = {1, std::uint32_t(channels), std::uint32_t(height), std::uint32_t(width)};
        if(order == "NHWC") dims = {1, std::uint32_t(height), std::uint32_t(width), std::uint32_t(channels)};
        if(order == "CHW") dims = {std::uint32_t(channels), std::uint32_t(height), std::uint32_t(width)};
        std::vector<float> values(static_cast<std::size_t>(channels) * height * width);
        for(int c = 0; c < channels; ++c) {
            for(int y = 0; y < height; ++y) {
                for(int x = 0; x < width; ++x) {
                    const std::size_t at = order == "NHWC" ? (std::size_t(y) * width + x) * channels + c : (std::size_t(c) * height + y) * width + x;
                    values[at] = value(c, y, x);
                }
            }
        }
        nlohmann::json out = {{"name", name}, {"dims", dims}, {"dataType", dataType}, {"order", order}, {"content", "values"}, {"values", values}};
        if(scale != 0.0f) out["quantization"] = {{"scale", scale}, {"zeroPoint", 0}};
        return out;
    }
};

// A grid cell's values: `planted` at the planted cells, `background` elsewhere (both give the value
// of channel c, within one anchor's run of channels for the anchor families).
struct Plant {
    int y, x, anchor;
    std::vector<float> values;
};

std::function<float(int, int, int)> grid(std::vector<float> background, std::vector<Plant> plants, int perAnchor) {
    return [=](int c, int y, int x) {
        for(const auto& p : plants) {
            if(p.y == y && p.x == x && c / perAnchor == p.anchor) return p.values[static_cast<std::size_t>(c % perAnchor)];
        }
        return background[static_cast<std::size_t>(c % perAnchor)];
    };
}

// One family's network: its output layers, the head's metadata and outputs, and how many
// detections the planted objects must give.
struct Family {
    const char* why;
    const char* parser;
    nlohmann::json metadata;
    std::vector<Layer> layers;
    std::size_t expected;
    bool keypoints = false;
    bool masks = false;
};

const float Ln2 = std::log(2.0f), Ln3 = std::log(3.0f), Ln4 = std::log(4.0f);

// Two grid layers at strides 16 and 32 (20 x 16 and 10 x 8 cells). Planted in each family: a sure
// object A in layer 1, a weaker copy of it one cell to the right (overlap 0.5, suppressed at 0.45),
// an object C in layer 2 of confidence about 0.35 (kept only because the threshold is 0.3; in the
// TLBR layers it reaches past the right edge), and D of about 0.25 (dropped).
Family tlbr(const char* why, bool keypoints, bool masks) {
    const std::vector<float> background = {1, 1, 1, 1, 0.02f, 0.1f, 0.1f, 0.1f};
    Family family{why, "YOLO", {{"subtype", "yolov8"}, {"strides", {16, 32}}, {"yolo_outputs", {"output1_yolo", "output2_yolo"}}}, {}, 2};
    family.layers.push_back({"output1_yolo", 8, 16, 20, "FP16", "NCHW", 0.0f,
                             grid(background, {{5, 7, 0, {1.5f, 2, 1.5f, 2, 1, 0.1f, 0.8f, 0.1f}}, {5, 8, 0, {1.5f, 2, 1.5f, 2, 1, 0.1f, 0.6f, 0.1f}}}, 8)});
    family.layers.push_back({"output2_yolo", 8, 8, 10, "U8F", "NHWC", 0.02f,
                             grid(background, {{5, 7, 0, {1, 1, 4, 1, 1, 0, 0, 0.35f}}, {1, 1, 0, {1, 1, 1, 1, 1, 0.25f, 0, 0}}}, 8)});
    if(keypoints) {
        family.keypoints = true;
        family.metadata["n_keypoints"] = 17;  // the label names below override it
        family.metadata["keypoint_label_names"] = {"nose", "tail", "left", "right"};
        family.metadata["skeleton_edges"] = {{0, 1}, {2, 3}};
        // x, y and a confidence logit per keypoint at every cell; one keypoint left of and one
        // beyond the image, to be held at its edges.
        const auto kpt = [](int stride) {
            return [stride](int c, int y, int x) {
                const int k = c / 3;
                if(c % 3 == 2) return 0.5f * static_cast<float>(k) - 1.0f;
                if(c % 3 == 0) return k == 1 ? -3.0f : k == 3 ? NetWidth + 10.0f : static_cast<float>(x * stride + 4 * k);
                return static_cast<float>(y * stride + 2 * k);
            };
        };
        family.layers.push_back({"kpt_output1", 12, 16, 20, "FP16", "NCHW", 0.0f, kpt(16)});
        family.layers.push_back({"kpt_output2", 12, 8, 10, "FP16", "NCHW", 0.0f, kpt(32)});
    }
    if(masks) {
        family.masks = true;
        // Four prototypes at a quarter of the input: 1 everywhere, +1 left of x = 40 and -1 right of
        // it, a ramp, -1 everywhere. Object A keeps its box's left part, C its whole box.
        family.layers.push_back({"protos_output", 4, NetHeight / 4, NetWidth / 4, "FP16", "NCHW", 0.0f, [](int c, int y, int x) {
                                     switch(c) {
                                         case 0: return 1.0f;
                                         case 1: return x < 30 ? 1.0f : -1.0f;
                                         case 2: return (static_cast<float>(x + y) - 70.0f) / 70.0f;
                                         default: return -1.0f;
                                     }
                                 }});
        family.layers.push_back({"output1_masks", 4, 16, 20, "FP16", "NCHW", 0.0f, grid({0, 0, 0, 0}, {{5, 7, 0, {0.2f, 1, 0, 0}}, {5, 8, 0, {1, 0, 0, 0}}}, 4)});
        family.layers.push_back({"output2_masks", 4, 8, 10, "FP16", "NCHW", 0.0f, grid({0, 0, 0, 0}, {{5, 7, 0, {1, 0, 0.5f, 0.5f}}}, 4)});
    }
    return family;
}

Family r1af() {
    const std::vector<float> background = {0.5f, 0.5f, 0, 0, 0.02f, 0.1f, 0.1f, 0.1f};
    Family family{"R1AF: centre offsets and log sizes, a 3D CHW int8 layer", "YOLO", {{"subtype", "yolov6r1"}, {"strides", {16, 32}}}, {}, 2};
    family.layers.push_back({"output1_yolo", 8, 16, 20, "FP16", "NCHW", 0.0f,
                             grid(background, {{5, 7, 0, {0.5f, 0.5f, Ln3, Ln4, 1, 0.1f, 0.8f, 0.1f}}, {5, 8, 0, {0.5f, 0.5f, Ln3, Ln4, 1, 0.1f, 0.6f, 0.1f}}}, 8)});
    family.layers.push_back({"output2_yolo", 8, 8, 10, "I8", "CHW", 0.02f,
                             grid(background, {{5, 7, 0, {0.5f, 0.5f, Ln4, Ln2, 1, 0, 0, 0.35f}}, {1, 1, 0, {0.5f, 0.5f, 0, 0, 1, 0.25f, 0, 0}}}, 8)});
    return family;
}

const nlohmann::json Anchors = {{{10, 13}, {16, 30}, {33, 23}}, {{30, 61}, {62, 45}, {59, 119}}};

Family v5ab() {
    const std::vector<float> background = {0.5f, 0.5f, 0.5f, 0.5f, 0.02f, 0.1f, 0.1f, 0.1f};
    Family family{"v5AB: three anchors a layer, an NHWC layer and an FP32 one", "YOLO", {{"subtype", "yolov5"}, {"strides", {16, 32}}, {"anchors", Anchors}}, {}, 2};
    family.layers.push_back({"output1_yolo", 24, 16, 20, "FP16", "NHWC", 0.0f,
                             grid(background, {{5, 7, 2, {0.5f, 0.5f, 0.6f, 0.8f, 0.9f, 0.1f, 0.9f, 0.1f}}, {5, 8, 2, {0.5f, 0.5f, 0.6f, 0.8f, 0.9f, 0.1f, 0.7f, 0.1f}}}, 8)});
    family.layers.push_back({"output2_yolo", 24, 8, 10, "FP32", "NCHW", 0.0f,
                             grid(background, {{5, 7, 0, {0.5f, 0.5f, 0.8f, 0.5f, 0.7f, 0, 0, 0.5f}}, {1, 1, 1, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0}}}, 8)});
    return family;
}

Family v3ab() {
    const std::vector<float> background = {0, 0, 0, 0, -4, -1, -1, -1};
    Family family{"v3AB: sigmoid offsets and objectness, an int8 layer", "YOLO", {{"subtype", "yolov3"}, {"strides", {16, 32}}, {"anchors", Anchors}}, {}, 2};
    family.layers.push_back({"output1_yolo", 24, 16, 20, "FP16", "NCHW", 0.0f,
                             grid(background, {{5, 7, 1, {0, 0, Ln3, Ln2, 3, -1, 2, -1}}, {5, 8, 1, {0, 0, Ln3, Ln2, 3, -1, 1, -1}}}, 8)});
    family.layers.push_back({"output2_yolo", 24, 8, 10, "I8", "NCHW", 0.05f,
                             grid(background, {{5, 7, 0, {0, 0, Ln2, 0, -0.2f, -1, -1, 1.5f}}, {1, 1, 2, {0, 0, 0, 0, -0.5f, -1, -1, -1}}}, 8)});
    return family;
}

Family endToEnd() {
    // Twelve candidates in pixel corners: two overlapping ones both stay (no suppression), one of
    // score 0.35 stays, one of 0.25 goes.
    Family family{"YOLO26: end-to-end candidates, no suppression", "YOLO", {{"subtype", "yolo26"}}, {}, 3};
    family.layers.push_back({"output_yolo", 8, 1, 12, "FP16", "NCHW", 0.0f, [](int c, int, int x) {
                                 const std::map<int, std::vector<float>> rows = {{2, {96, 56, 144, 120, 0.9f, 0.1f, 0.8f, 0.1f}},
                                                                                 {5, {112, 56, 160, 120, 0.9f, 0.1f, 0.6f, 0.1f}},
                                                                                 {7, {200, 150, 330, 250, 0.35f, 0, 0, 0.5f}},
                                                                                 {9, {10, 10, 50, 50, 0.25f, 0.9f, 0, 0}}};
                                 const auto row = rows.find(x);
                                 return row == rows.end() ? 0.0f : row->second[static_cast<std::size_t>(c)];
                             }});
    return family;
}

Family ssd() {
    // Finished rows: a label of 2.9 truncated to 2, a left edge outside the image kept as it is, a
    // row below the threshold, the end mark, and a sure row after it that is never read.
    Family family{"SSD: finished rows up to the end mark, no class names", "SSD", nlohmann::json::object(), {}, 3};
    family.layers.push_back({"detection_out", 1, 10, 7, "FP16", "NCHW", 0.0f, [](int, int y, int x) {
                                 const std::vector<std::vector<float>> rows = {{0, 1, 0.9f, 0.1f, 0.1f, 0.4f, 0.5f},
                                                                               {0, 2.9f, 0.35f, 0.5f, 0.5f, 0.75f, 0.875f},
                                                                               {0, 0, 0.25f, 0.2f, 0.2f, 0.3f, 0.3f},
                                                                               {0, 1, 0.8f, -0.0625f, 0.25f, 0.3125f, 0.625f},
                                                                               {-1, 0, 0, 0, 0, 0, 0},
                                                                               {0, 1, 0.99f, 0.1f, 0.1f, 0.2f, 0.2f}};
                                 return y < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] : 0.0f;
                             }});
    return family;
}

const char* const NumpyDecoder = R"PY(
import json, sys
import numpy as np
import cv2

job = json.load(sys.stdin)
payload = bytes.fromhex(job["payload"])
W, H = job["width"], job["height"]
head = job["head"]
kinds = {0: np.float16, 1: np.uint8, 2: np.int32, 3: np.float32, 4: np.int8, 5: np.float64, 6: np.uint16}

def tensor(name):
    # The tensor as (channel, row, column) floats, read through its own strides and dequantised.
    t = next(t for t in job["tensors"] if t["name"] == name)
    a = np.ndarray(shape=t["dims"], dtype=kinds[t["dataType"]], buffer=payload, offset=t["offset"], strides=t["strides"]).astype(np.float64)
    a = t["scale"] * (a - t["zeroPoint"])
    order = t["order"]
    if order == "NCHW": a = a[0]
    elif order == "NHWC": a = a[0].transpose(2, 0, 1)
    elif order == "CHW": pass
    else: raise SystemExit("order " + order)
    return a

sig = lambda z: 1.0 / (1.0 + np.exp(-z))
classes, conf = head["classes"], head["conf"]

def classTerm(v, first):
    best, label = 0.0, 0
    for k in range(classes):
        if v[first + k] > best: best, label = v[first + k], k
    return best, label

def decodeGrid(family):
    cands = []
    names = sorted(n for n in (head["yoloOutputs"] or [t["name"] for t in job["tensors"]]) if "_yolo" in n)
    for k, name in enumerate(names):
        a, s = tensor(name), head["strides"][k]
        anchors = head["anchors"][k] if family in ("v5AB", "v3AB") else [None]
        per = classes + 5
        for y in range(a.shape[1]):
            for x in range(a.shape[2]):
                for n, anchor in enumerate(anchors):
                    v = a[n * per:(n + 1) * per, y, x]
                    o = sig(v[4]) if family == "v3AB" else v[4]
                    if o < conf: continue
                    m, label = classTerm(v, 5)
                    c = {"v3AB": sig(m) * o, "v5AB": m * o}.get(family, m)
                    if c < conf: continue
                    if family == "TLBR":
                        l, t, r, b = (x - v[0] + 0.5) * s, (y - v[1] + 0.5) * s, (x + v[2] + 0.5) * s, (y + v[3] + 0.5) * s
                    else:
                        if family == "v3AB": cx, cy, hw, hh = (sig(v[0]) + x) * s, (sig(v[1]) + y) * s, np.exp(v[2]) * anchor[0] / 2, np.exp(v[3]) * anchor[1] / 2
                        elif family == "v5AB": cx, cy, hw, hh = (2 * v[0] - 0.5 + x) * s, (2 * v[1] - 0.5 + y) * s, v[2] ** 2 * 2 * anchor[0], v[3] ** 2 * 2 * anchor[1]
                        else: cx, cy, hw, hh = (x + v[0]) * s, (y + v[1]) * s, np.exp(v[2]) * s / 2, np.exp(v[3]) * s / 2
                        l, t, r, b = cx - hw, cy - hh, cx + hw, cy + hh
                    box = [max(0, min(W, l)), max(0, min(H, t)), min(W, r), min(H, b)]
                    if box[2] > 0 and box[3] > 0 and box[0] < box[2] and box[1] < box[3]:
                        cands.append({"box": box, "confidence": c, "label": label, "layer": k, "row": y, "column": x, "width": a.shape[2]})
    cands.sort(key=lambda d: -d["confidence"])
    kept = []
    for d in cands:
        def iou(p, q):
            w, h = min(p[2], q[2]) - max(p[0], q[0]), min(p[3], q[3]) - max(p[1], q[1])
            inter = 0 if w < 0 or h < 0 else w * h
            return inter / ((p[2] - p[0]) * (p[3] - p[1]) + (q[2] - q[0]) * (q[3] - q[1]) - inter)
        if all(iou(d["box"], e["box"]) < head["iou"] for e in kept): kept.append(d)
    return kept

def decodeEndToEnd():
    (name,) = [t["name"] for t in job["tensors"] if "_yolo" in t["name"]]
    a = tensor(name)
    cands = []
    for i in range(a.shape[2]):
        v = a[:, 0, i]
        if v[4] < conf: continue
        m, label = classTerm(v, 5)
        box = [max(0, min(W, v[0])), max(0, min(H, v[1])), min(W, v[2]), min(H, v[3])]
        if box[2] > 0 and box[3] > 0 and box[0] < box[2] and box[1] < box[3]:
            cands.append({"box": box, "confidence": m, "label": label})
    return sorted(cands, key=lambda d: -d["confidence"])[:300]

def decodeRows():
    a = tensor(job["tensors"][0]["name"]).reshape(-1)
    out = []
    for r in range(len(a) // 7):
        row = a[r * 7:(r + 1) * 7]
        if row[0] == -1: break
        if row[2] >= conf: out.append({"box": [float(v) for v in row[3:7]], "confidence": row[2], "label": int(row[1]), "normalised": True})
    return out

family = head["family"]
kept = decodeRows() if family == "SSD" else decodeEndToEnd() if family == "YOLO26" else decodeGrid(family)
result = {"detections": []}
for d in kept:
    b = d["box"] if d.get("normalised") else [d["box"][0] / W, d["box"][1] / H, d["box"][2] / W, d["box"][3] / H]
    entry = {"label": d["label"], "confidence": float(d["confidence"]), "box": [float(v) for v in b]}
    if head["names"] and family != "SSD": entry["labelName"] = head["names"][d["label"]]
    if head.get("keypoints"):
        kpts = sorted(t["name"] for t in job["tensors"] if "kpt_output" in t["name"])
        a = tensor(kpts[d["layer"]])
        flat = a.reshape(a.shape[0], -1)
        cell = d["width"] * d["row"] + d["column"]
        entry["keypoints"] = [[min(1, max(0, flat[3 * k, cell] / W)), min(1, max(0, flat[3 * k + 1, cell] / H)), float(sig(flat[3 * k + 2, cell]))]
                              for k in range(head["keypoints"])]
    result["detections"].append(entry)

if head.get("masks"):
    protos = tensor(sorted(t["name"] for t in job["tensors"] if "proto" in t["name"])[0]).astype(np.float32)
    M, Hp, Wp = protos.shape
    P = protos.transpose(1, 2, 0).reshape(-1, M)
    maskLayers = sorted(t["name"] for t in job["tensors"] if "mask" in t["name"])
    mask = np.full((H, W), 255, np.uint8)
    sx, sy = W // Wp, H // Hp
    for i, d in enumerate(kept):
        coeff = tensor(maskLayers[d["layer"]])[:, d["row"], d["column"]].astype(np.float32)
        raw = (P @ coeff).reshape(Hp, Wp)
        x0, y0 = min(max(int(np.floor(d["box"][0])), 0), W - 1), min(max(int(np.floor(d["box"][1])), 0), H - 1)
        x1, y1 = min(max(int(np.ceil(d["box"][2])), 0), W), min(max(int(np.ceil(d["box"][3])), 0), H)
        if x1 <= x0 or y1 <= y0: continue
        part = raw[y0 // sy:y1 // sy, x0 // sx:x1 // sx]
        grown = cv2.resize(part, (x1 - x0, y1 - y0), interpolation=cv2.INTER_LINEAR)
        region = mask[y0:y1, x0:x1]
        region[(grown > 0) & (region == 255)] = min(i, 254)
    result["mask"] = mask.reshape(-1).tolist()

json.dump(result, sys.stdout)
)PY";

std::string familyName(const Family& family) {
    if(std::string(family.parser) == "SSD") return "SSD";
    const std::string subtype = family.metadata.at("subtype");
    if(subtype == "yolov8") return "TLBR";
    if(subtype == "yolov6r1") return "R1AF";
    if(subtype == "yolov5") return "v5AB";
    if(subtype == "yolov3") return "v3AB";
    return "YOLO26";
}

// The numpy decoder's answer for one network output as the host received it.
nlohmann::json decodeWithNumpy(const Family& family, const NNData& output) {
    nlohmann::json tensors = nlohmann::json::array();
    for(const auto& t : output.getAllLayers()) {
        const char* order = t.order == TensorInfo::StorageOrder::NHWC ? "NHWC" : t.order == TensorInfo::StorageOrder::CHW ? "CHW" : "NCHW";
        tensors.push_back({{"name", t.name},
                           {"dims", t.dims},
                           {"strides", t.strides},
                           {"offset", t.offset},
                           {"dataType", static_cast<int>(t.dataType)},
                           {"order", order},
                           {"scale", t.quantization ? t.qpScale : 1.0f},
                           {"zeroPoint", t.quantization ? t.qpZp : 0.0f}});
    }
    const auto data = output.getData();
    nlohmann::json head = {{"family", familyName(family)},
                           {"classes", ClassNames.size()},
                           {"names", ClassNames},
                           {"conf", ConfidenceThreshold},
                           {"iou", IouThreshold},
                           {"strides", family.metadata.value("strides", nlohmann::json::array({1}))},
                           {"anchors", family.metadata.value("anchors", nlohmann::json::array())},
                           {"yoloOutputs", family.metadata.value("yolo_outputs", nlohmann::json::array())},
                           {"keypoints", family.keypoints ? 4 : 0},
                           {"masks", family.masks}};
    const nlohmann::json job = {{"payload", test::hex(std::vector<std::uint8_t>(data.begin(), data.end()))},
                                {"tensors", tensors},
                                {"width", NetWidth},
                                {"height", NetHeight},
                                {"head", head}};
    return nlohmann::json::parse(test::runPythonScript(NumpyDecoder, job.dump()));
}

// The parser's place and the device: on the device of a QEL4 camera, whose model is a DLC file (so
// the parser learns no input from a blob) and whose frames come interleaved, or on the host beside a
// QEL2 camera running a compiled blob on planar frames.
struct Case {
    Family family;
    bool parserOnHost;

    bool qel4() const {
        return !parserOnHost;
    }
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.family.why << (c.parserOnHost ? ", parser on the host of a QEL2 camera" : ", parser on a QEL4 camera");
}

class DetectionFamilies : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override {
        test::quietDevice();
    }
    // The archive of the family's network: a blob the emulated device knows by its digest, the
    // input of the network's size, and one head of the family with the thresholds and classes.
    std::filesystem::path archiveOf(const Family& family, const std::vector<std::uint8_t>& model, const std::string& modelFile) {
        nlohmann::json metadata = family.metadata;
        metadata["classes"] = ClassNames;
        metadata["n_classes"] = ClassNames.size();
        metadata["conf_threshold"] = ConfidenceThreshold;
        metadata["iou_threshold"] = IouThreshold;
        nlohmann::json outputs = nlohmann::json::array(), names = nlohmann::json::array();
        for(const auto& layer : family.layers) {
            outputs.push_back({{"name", layer.name}, {"dtype", "float16"}});
            names.push_back(layer.name);
        }
        const nlohmann::json config = {
            {"config_version", "1.0"},
            {"model",
             {{"metadata", {{"name", "detector"}, {"path", modelFile}}},
              {"inputs",
               {{{"name", "image"},
                 {"dtype", "uint8"},
                 {"input_type", "image"},
                 {"layout", "NCHW"},
                 {"shape", {1, 3, NetHeight, NetWidth}},
                 {"preprocessing", {{"resize_mode", "STRETCH"}}}}}},
              {"outputs", outputs},
              {"heads", {{{"parser", family.parser}, {"outputs", names}, {"metadata", metadata}}}}}}};
        const auto source = dir.path() / "detector";
        test::writeFile(source / modelFile, model);
        test::writeText(source / "config.json", config.dump());
        const auto archive = dir.path() / "detector.tar.xz";
        test::pack(test::Packer::GnuTarXz, source, {"config.json", modelFile}, archive);
        return archive;
    }

    test::TempDir dir;
};

TEST_P(DetectionFamilies, DecodedAsTheNumpyDecoderDecodesTheSameTensors) {
    const Family& family = GetParam().family;
    test::SyntheticBlob detector;
    detector.inputs = {{"image", {1, 3, NetHeight, NetWidth}, TensorInfo::DataType::U8F}};
    for(const auto& layer : family.layers) detector.outputs.push_back({layer.name, {1, std::uint32_t(layer.channels), std::uint32_t(layer.height), std::uint32_t(layer.width)}});
    detector.body = {9, 8, 7};
    // The emulated device knows the model by the digest of its bytes, whatever their format.
    const auto blob = detector.build();
    nlohmann::json outputs = nlohmann::json::array();
    for(const auto& layer : family.layers) outputs.push_back(layer.description());
    test::EmulatorOptions options;
    options.description = {{"nnModels", {{{"sha256", test::sha256Hex(blob)}, {"outputs", outputs}}}}, {"platform", GetParam().qel4() ? "QEL4" : "QEL2"}};
    test::Emulator emulator(options);
    auto device = std::make_shared<Device>(emulator.deviceInfo());

    Pipeline pipeline(device);
    auto camera = pipeline.create<node::Camera>()->build(CameraBoardSocket::CAM_A);
    auto network = pipeline.create<node::DetectionNetwork>(device);
    network->build(camera, NNArchive(archiveOf(family, blob, GetParam().qel4() ? "detector.dlc" : "detector.blob")), 10.0f);
    network->detectionParser->setRunOnHost(GetParam().parserOnHost);
    EXPECT_FLOAT_EQ(network->getConfidenceThreshold(), ConfidenceThreshold);
    EXPECT_EQ(network->getClasses(), ClassNames);
    auto detections = network->out.createOutputQueue(8, false);
    auto tensors = network->outNetwork.createOutputQueue(8, false);
    auto frames = network->passthrough.createOutputQueue(8, false);
    pipeline.start();

    // The camera scaled its frames to the model's input, and the network's result states that size.
    const auto frame = test::expectMessage<ImgFrame>(*frames, "passthrough");
    EXPECT_EQ(frame->getWidth(), static_cast<unsigned>(NetWidth));
    EXPECT_EQ(frame->getHeight(), static_cast<unsigned>(NetHeight));
    EXPECT_EQ(frame->getType(), GetParam().qel4() ? ImgFrame::Type::BGR888i : ImgFrame::Type::BGR888p) << "the archive names no frame type";

    // Detections and network outputs of the same frames; either queue keeps only its newest eight,
    // so a slow round may find the partner of a detection dropped and takes the next detection.
    std::map<std::int64_t, std::shared_ptr<NNData>> outputsBySequence;
    int checked = 0;
    for(int attempt = 0; attempt < 20 && checked < 2; ++attempt) {
        const auto found = test::expectMessage<ImgDetections>(*detections, "detections");
        while(outputsBySequence.empty() || outputsBySequence.rbegin()->first < found->getSequenceNum()) {
            const auto output = test::expectMessage<NNData>(*tensors, "network output");
            outputsBySequence[output->getSequenceNum()] = output;
        }
        if(outputsBySequence.count(found->getSequenceNum()) == 0) continue;
        ++checked;
        const auto& output = outputsBySequence.at(found->getSequenceNum());
        ASSERT_TRUE(output->transformation.has_value());
        EXPECT_EQ(output->transformation->getSize(), (std::pair<std::size_t, std::size_t>(NetWidth, NetHeight)));

        const auto oracle = decodeWithNumpy(family, *output);
        const auto& expected = oracle.at("detections");
        ASSERT_EQ(expected.size(), family.expected) << "the planted objects: " << expected.dump();
        ASSERT_EQ(found->detections.size(), expected.size()) << "numpy: " << expected.dump();
        for(std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("detection " + std::to_string(i));
            const auto& got = found->detections[i];
            const auto& want = expected[i];
            EXPECT_EQ(got.label, want.at("label").get<unsigned>());
            EXPECT_NEAR(got.confidence, want.at("confidence").get<double>(), 1e-5);
            EXPECT_EQ(got.labelName, want.value("labelName", std::string()));
            const std::array<double, 4> box = {got.xmin, got.ymin, got.xmax, got.ymax};
            for(std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(box[k], want.at("box")[k].get<double>(), 1e-5) << "corner " << k;
            const auto keypoints = got.getKeypoints();
            if(!family.keypoints) {
                EXPECT_TRUE(keypoints.empty());
                continue;
            }
            ASSERT_EQ(keypoints.size(), 4U);
            const std::vector<std::string> names = {"nose", "tail", "left", "right"};
            for(std::size_t k = 0; k < keypoints.size(); ++k) {
                EXPECT_NEAR(keypoints[k].imageCoordinates.x, want["keypoints"][k][0].get<double>(), 1e-5) << "keypoint " << k;
                EXPECT_NEAR(keypoints[k].imageCoordinates.y, want["keypoints"][k][1].get<double>(), 1e-5) << "keypoint " << k;
                EXPECT_NEAR(keypoints[k].confidence, want["keypoints"][k][2].get<double>(), 1e-5) << "keypoint " << k;
                EXPECT_EQ(keypoints[k].labelName, names[k]);
            }
            EXPECT_EQ(keypoints[1].imageCoordinates.x, 0.0f) << "a keypoint left of the image is held at its edge";
            EXPECT_EQ(keypoints[3].imageCoordinates.x, 1.0f) << "a keypoint beyond the image is held at its edge";
            EXPECT_EQ(got.getEdges(), (std::vector<Edge>{{0, 1}, {2, 3}}));
        }
        if(family.masks) {
            auto mask = found->getCvSegmentationMask();
            ASSERT_TRUE(mask.has_value());
            ASSERT_EQ(mask->cols, NetWidth);
            ASSERT_EQ(mask->rows, NetHeight);
            const auto& want = oracle.at("mask");
            std::size_t differing = 0, painted = 0;
            for(int y = 0; y < NetHeight; ++y) {
                for(int x = 0; x < NetWidth; ++x) {
                    const int expectedPixel = want[static_cast<std::size_t>(y * NetWidth + x)].get<int>();
                    differing += mask->at<std::uint8_t>(y, x) != expectedPixel;
                    painted += expectedPixel != 255;
                }
            }
            EXPECT_GT(painted, 1000U) << "the planted masks cover part of the image";
            EXPECT_LE(differing, 4U) << "pixels that differ from numpy's mask (bilinear rounding at the zero crossing may flip a few)";
        } else {
            EXPECT_FALSE(found->getCvSegmentationMask().has_value());
        }
    }
    EXPECT_EQ(checked, 2) << "detections and the network output they were made of, of two frames";
}

std::vector<Case> familyCases() {
    const std::vector<Family> families = {
        tlbr("TLBR: anchor-free distances, a quantised uint8 NHWC layer", false, false),
        tlbr("TLBR with keypoints named and joined by the head", true, false),
        tlbr("TLBR with instance masks from prototypes", false, true),
        r1af(),
        v5ab(),
        v3ab(),
        endToEnd(),
        ssd(),
    };
    std::vector<Case> cases;
    for(const auto& family : families) {
        cases.push_back({family, false});
        cases.push_back({family, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Journeys, DetectionFamilies, ::testing::ValuesIn(familyCases()));

}  // namespace
}  // namespace zel
