// The FastSAM fixture of the on-device parser tests: random tensors of a 128 x 128 input with one
// class and four 32 x 32 prototypes, and numpy decoding them into instances as the parser's
// documentation states it (cells into boxes, suppression, the border snap and the full-image box,
// each instance's mask from its coefficients and the prototypes, cropped to its box).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "betanodes/BetaFixtures.hpp"

namespace zel {
namespace test {

/// The parser's settings the reference assumes.
constexpr float FastSamConfidence = 0.7f, FastSamIou = 0.5f, FastSamMaskConfidence = 0.6f;

/// The tensors of one message, and the numpy script's input: yolo 0..2, mask 0..2, prototypes.
struct FastSamTensors {
    std::vector<Tensor> tensors;
    std::vector<float> all;
};

// Dozens of cells pass the threshold, overlapping boxes are suppressed, the 20-pixel border snap moves
// many edges, and one cell whose box spills over every edge becomes the full image.
inline FastSamTensors fastSamTensors() {
    constexpr std::uint32_t Side = 128, Prototypes = 4, ProtoSide = 32;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), distance(0.2f, 2.5f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    FastSamTensors fixture;
    std::vector<std::vector<float>> masks;
    for(const std::uint32_t stride : {8u, 16u, 32u}) {
        const std::uint32_t grid = Side / stride;
        std::vector<float> yolo(6 * grid * grid);
        for(std::size_t i = 0; i < yolo.size(); ++i) yolo[i] = i < 4 * grid * grid ? distance(random) : unit(random);
        if(stride == 32) {
            // Cell (1, 1): -16 .. 112 on both axes, snapped to the whole picture.
            const std::uint32_t plane = grid * grid, n = grid + 1;
            for(std::uint32_t c = 0; c < 4; ++c) yolo[c * plane + n] = 2.0f;
            yolo[4 * plane + n] = 0.99f;
            yolo[5 * plane + n] = 0.72f;
        }
        std::vector<float> coefficients(Prototypes * grid * grid);
        for(float& v : coefficients) v = normal(random);
        const std::string suffix = std::to_string(stride / 8 / 2);
        fixture.tensors.push_back({"yolo_" + suffix, {1, 6, grid, grid}, yolo});
        fixture.tensors.push_back({"mask_" + suffix, {1, Prototypes, grid, grid}, coefficients});
        fixture.all.insert(fixture.all.end(), yolo.begin(), yolo.end());
        masks.push_back(coefficients);
    }
    for(const auto& m : masks) fixture.all.insert(fixture.all.end(), m.begin(), m.end());
    std::vector<float> protos(Prototypes * ProtoSide * ProtoSide);
    for(float& v : protos) v = normal(random);
    fixture.tensors.push_back({"protos_output", {1, Prototypes, ProtoSide, ProtoSide}, protos});
    fixture.all.insert(fixture.all.end(), protos.begin(), protos.end());
    return fixture;
}

/// numpy reading fastSamTensors().all from the file named by argv[1]; it leaves the instances in
/// `rows` (x1, y1, x2, y2, score, class, output, anchor, column, row), whether one became the full
/// image in `best`, and each instance's mask, a boolean S x S array, in `masks`.
inline const char* fastSamInstancesScript() {
    return R"(
import sys, numpy as np
S, P, PS = 128, 4, 32
ct, it, mc = np.float32(0.7), np.float32(0.5), np.float32(0.6)
d = np.fromfile(sys.argv[1], dtype='<f4')
grids = [(S // s, s) for s in (8, 16, 32)]
yolo, coef, at = [], [], 0
for g, s in grids:
    yolo.append(d[at:at + 6 * g * g].reshape(6, g, g)); at += 6 * g * g
for g, s in grids:
    coef.append(d[at:at + P * g * g].reshape(P, g, g)); at += P * g * g
protos = d[at:].reshape(P, PS, PS)
# Cells: boxes from the distances in grid units, centre and size rounded to float32.
rows = []
for o, ((g, s), t) in enumerate(zip(grids, yolo)):
    for j in range(g):
        for k in range(g):
            d0, d1, d2, d3 = (float(t[c, j, k]) for c in range(4))
            x1, y1, x2, y2 = (k - d0) + 0.5, (j - d1) + 0.5, (d2 + k) + 0.5, (d3 + j) + 0.5
            cx, cy = float(np.float32((x1 + x2) * 0.5 * s)), float(np.float32((y1 + y2) * 0.5 * s))
            w, h = float(np.float32((x2 - x1) * s)), float(np.float32((y2 - y1) * s))
            if t[4, j, k] > ct and t[5, j, k] > ct:
                rows.append([cx - w * 0.5, cy - h * 0.5, cx + w * 0.5, cy + h * 0.5, float(t[5, j, k]), 0, o, 0, k, j])
# Greedy suppression, pixel-inclusive areas in float32, best score first (later index on ties).
b = np.array([r[:4] for r in rows], dtype=np.float32)
sc = np.array([r[4] for r in rows], dtype=np.float32)
area = (b[:, 2] - b[:, 0] + np.float32(1)) * (b[:, 3] - b[:, 1] + np.float32(1))
order = list(np.argsort(sc, kind='stable')[::-1])
keep = []
while order:
    t = order.pop(0); keep.append(t)
    rest = []
    for u in order:
        iw = max(np.float32(0), min(b[t, 2], b[u, 2]) - max(b[t, 0], b[u, 0]) + np.float32(1))
        ih = max(np.float32(0), min(b[t, 3], b[u, 3]) - max(b[t, 1], b[u, 1]) + np.float32(1))
        inter = np.float32(iw * ih)
        if inter / (area[u] + area[t] - inter) <= it:
            rest.append(u)
    order = rest
rows = [list(rows[i]) for i in keep[:300]]
# The border snap, then the best row covering 90% of the picture becomes the full image.
for r in rows:
    if r[0] < 20: r[0] = 0.0
    if r[1] < 20: r[1] = 0.0
    if r[2] > S - 20: r[2] = float(S)
    if r[3] > S - 20: r[3] = float(S)
best = None
for i, r in enumerate(rows):
    inter = max(0.0, min(r[2], S) - max(r[0], 0)) * max(0.0, min(r[3], S) - max(r[1], 0))
    if inter / ((r[2] - r[0]) * (r[3] - r[1]) + S * S - inter) > 0.9 and (best is None or r[4] > rows[best][4]):
        best = i
if best is not None:
    rows[best][0:4] = [0.0, 0.0, float(S), float(S)]
    rows[best][5] = 0
# Masks: coefficients times prototypes summed in float32, sigmoid, nearest resize, cropped to the box.
masks = []
ys = np.minimum(PS - 1, np.floor(np.arange(S) * (1.0 / (S / PS))).astype(int))
for r in rows:
    m = np.zeros((PS, PS), dtype=np.float32)
    for k in range(P):
        m = m + np.float32(coef[r[6]][k, r[9], r[8]]) * protos[k]
    with np.errstate(over='ignore'):
        sig = np.where(m >= 0, np.float32(1) / (np.float32(1) + np.exp(-m)), np.exp(m) / (np.float32(1) + np.exp(m))).astype(np.float32)
    big = sig[ys][:, ys]
    x1, y1, x2, y2 = (min(S, max(0, int(v))) for v in r[:4])
    inside = np.zeros((S, S), dtype=bool)
    inside[y1:y2, x1:x2] = True
    masks.append(inside & (big > mc))
)";
}

}  // namespace test
}  // namespace zel
