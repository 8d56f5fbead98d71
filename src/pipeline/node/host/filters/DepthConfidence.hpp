// The ToF depth confidence filter: a confidence per pixel from depth and amplitude, and the depth
// with the pixels below a threshold set to 0. The host node and the emulated device share it.
#pragma once

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace impl {

/// Confidence stands for "none could be computed" (depth or amplitude 0).
constexpr std::uint16_t kNoConfidence = 65535;

/// Fills `filteredDepth` and `confidence` (RAW16, the depth frame's size, payloads of at least
/// width x height x 2 bytes) from `depth` and `amplitude` (RAW8 or RAW16). Throws std::runtime_error for
/// another frame type or an output payload that is too short; returns false, touching nothing, when
/// an input payload holds fewer than the depth frame's width x height pixels.
bool applyDepthConfidence(const ImgFrame& depth, const ImgFrame& amplitude, ImgFrame& filteredDepth, ImgFrame& confidence, float threshold);

}  // namespace impl
}  // namespace zel
