// The ToF confidence filter written in numpy float32, step by step (python3-numpy): the oracle of the
// filter's two outputs for one depth and amplitude pair.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "betautil/NumpyOracle.hpp"

namespace zel {
namespace test {

/// The filtered depth and the confidence numpy computes from `depth` and `amplitude` (as many pixels
/// each): c = (a / sqrt(d * 0.5)) * 100 in float32, no confidence (65535, compared as 6553500) where
/// either input is 0, the depth kept unless `threshold` is above c. A level beyond 16 bits reads as
/// the largest one, 65534, rather than wrapping into a low confidence.
inline std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> numpyDepthConfidence(const std::vector<std::uint16_t>& depth,
                                                                                              const std::vector<std::uint16_t>& amplitude,
                                                                                              float threshold) {
    std::vector<std::uint8_t> input(depth.size() * 4);
    std::memcpy(input.data(), depth.data(), depth.size() * 2);
    std::memcpy(input.data() + depth.size() * 2, amplitude.data(), amplitude.size() * 2);
    std::ostringstream script;
    script.precision(9);
    script << "import sys\nimport numpy as np\n"
           << "raw = np.fromfile(sys.argv[1], dtype=np.uint16)\n"
           << "n = " << depth.size() << "\n"
           << "d = raw[:n].astype(np.float32)\na = raw[n:].astype(np.float32)\n"
           << "none = (a < np.float32(1e-12)) | (d < np.float32(1e-12))\n"
           << "with np.errstate(divide='ignore', invalid='ignore'):\n"
           << "    c = (a / np.sqrt(d * np.float32(0.5))) * np.float32(100)\n"
           << "c = np.where(none, np.float32(6553500), c).astype(np.float32)\n"
           << "level = np.where(none, 65535, np.minimum(np.trunc(c), 65534)).astype(np.uint16)\n"
           << "kept = np.where(np.float32(" << threshold << ") > c, 0, d).astype(np.uint16)\n"
           << "sys.stdout.buffer.write(kept.tobytes() + level.tobytes())\n";
    const std::string out = runPython(script.str(), input);
    if(out.size() != depth.size() * 4) throw std::runtime_error("numpy wrote " + std::to_string(out.size()) + " bytes");
    std::vector<std::uint16_t> kept(depth.size()), level(depth.size());
    std::memcpy(kept.data(), out.data(), depth.size() * 2);
    std::memcpy(level.data(), out.data() + depth.size() * 2, depth.size() * 2);
    return {kept, level};
}

}  // namespace test
}  // namespace zel
