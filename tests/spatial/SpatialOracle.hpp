// The spatial statistics of regions of a depth image, computed by numpy (python3-numpy) on the same
// bytes: an oracle independent of the library's sampling and statistics.
#pragma once

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "betautil/NumpyOracle.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"

namespace zel {
namespace test {

inline float fromBits(std::uint32_t bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Shared by every script: prints float32 values as the hexadecimal of their bits; `stats` gives the
// mean of a float64 sum in float32, min, max, the smallest most frequent value, the sample of rank
// n//2 and the count.
inline const char* const PythonHeader = R"(
import sys, struct
import numpy as np
def out(*values):
    print(' '.join('%08x' % struct.unpack('<I', struct.pack('<f', float(np.float32(v))))[0] for v in values))
def stats(a):
    n = a.size
    if n == 0:
        return [0, 65535, 0, 0, 0, 0]
    mean = np.float32(np.sum(a.astype(np.float64))) / np.float32(n)
    mode = int(np.argmax(np.bincount(a)))
    median = int(np.partition(a, n // 2)[n // 2])
    return [mean, int(a.min()), int(a.max()), mode, median, n]
)";

/// The focal lengths and principal point the coordinates are back-projected through.
struct OraclePinhole {
    float fx, fy, cx, cy;
};

// The four values as Python literals that give back the same float32 values.
inline std::string floats(const OraclePinhole& camera) {
    std::ostringstream text;
    text.precision(9);
    text << camera.fx << ", " << camera.fy << ", " << camera.cx << ", " << camera.cy;
    return text.str();
}

/// Seven float32 words per entry: mean, min, max, count, then X, Y, Z through `camera` (by default
/// fx = fy = 400 at the frame's centre); all 0 for a region outside the frame.
inline std::vector<std::uint32_t> numpyRegions(const std::vector<std::uint16_t>& depth,
                                               int width,
                                               int height,
                                               const std::vector<SpatialLocationCalculatorConfigData>& entries,
                                               std::optional<OraclePinhole> pinhole = std::nullopt) {
    const OraclePinhole camera = pinhole ? *pinhole : OraclePinhole{400.0f, 400.0f, static_cast<float>(width) / 2, static_cast<float>(height) / 2};
    std::ostringstream table;
    table.precision(9);
    for(const auto& entry : entries) {
        const auto& roi = entry.roi;
        const int algorithm = static_cast<int>(entry.calculationAlgorithm);
        const int step = entry.stepSize == -1 ? (algorithm >= 3 ? 2 : 1) : entry.stepSize;
        table << "    (" << roi.x << ", " << roi.y << ", " << roi.width << ", " << roi.height << ", " << algorithm << ", " << step << ", "
              << entry.depthThresholds.lowerThreshold << ", " << entry.depthThresholds.upperThreshold << "),\n";
    }
    const std::string script = std::string(PythonHeader) + "W, H = " + std::to_string(width) + ", " + std::to_string(height) + "\nFX, FY, CX, CY = " + floats(camera) + R"(
d = np.frombuffer(open(sys.argv[1], 'rb').read(), dtype='<u2').reshape(H, W)
f32 = np.float32
def rnd(v):
    return f32(np.sign(v) * np.floor(np.abs(v) + f32(0.5)))
rois = [
)" + table.str() + R"(]
for x, y, w, h, algorithm, step, lower, upper in rois:
    x, y, w, h = f32(x), f32(y), f32(w), f32(h)
    normalized = x + w <= 1 and y + h <= 1
    if not (x + w <= (1 if normalized else W) and y + h <= (1 if normalized else H)):
        out(0, 0, 0, 0, 0, 0, 0)  # a region outside the frame gets the default record
        continue
    if normalized:
        x, y, w, h = rnd(x * f32(W)), rnd(y * f32(H)), rnd(w * f32(W)), rnd(h * f32(H))
    xs = int(min(W - 1, max(x, 0))); xe = int(min(W, max(x + w, 0)))
    ys = int(min(H - 1, max(y, 0))); ye = int(min(H, max(y + h, 0)))
    a = d[ys:ye:step, xs:xe:step].ravel()
    a = a[(a > lower) & (a < upper)].copy()
    s = stats(a)
    z = f32(s[algorithm] if a.size else 0)
    cx, cy = x + w * f32(0.5), y + h * f32(0.5)
    out(s[0], s[1], s[2], s[5], (cx - f32(CX)) * z / f32(FX), (cy - f32(CY)) * z / f32(FY), z)
)";
    std::vector<std::uint8_t> bytes(depth.size() * 2);
    std::memcpy(bytes.data(), depth.data(), bytes.size());
    return parseHexWords(runPython(script, bytes));
}

}  // namespace test
}  // namespace zel
