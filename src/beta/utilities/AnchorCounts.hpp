// Anchor counts of the face and palm detectors' grids, known from the input size before any grid is built,
// so that a run can refuse a grid its tensors cannot match without allocating it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace zel {
namespace beta {
namespace utilities {

/// The number of prior anchors YuNetUtils::generateAnchors makes for a non-zero input size.
std::uint64_t yuNetAnchorCount(std::uint32_t inputWidth, std::uint32_t inputHeight);

/// The number of centres SCRFDUtils::computeAnchorCenters makes for a positive stride, or nothing
/// when that number does not fit 64 bits.
std::optional<std::uint64_t> scrfdAnchorCount(std::int64_t stride, std::uint32_t inputWidth, std::uint32_t inputHeight, std::int64_t numAnchors);

/// The number of anchors MediaPipeUtils::generateHandtrackerAnchors makes for a square input of
/// `scale` pixels (0 for a scale of 0 or less).
std::uint64_t palmAnchorCount(std::int32_t scale);

/// The error of a YuNet decoding whose candidate count differs from the anchor count.
std::runtime_error yuNetAnchorMismatch(std::uint64_t candidates, std::uint64_t anchors, std::uint32_t inputWidth, std::uint32_t inputHeight);

/// The error of an SCRFD stride whose score count differs from its anchor grid.
std::runtime_error scrfdAnchorMismatch(std::int64_t stride, std::uint64_t scores, std::uint64_t centers, std::uint32_t inputWidth, std::uint32_t inputHeight);

}  // namespace utilities
}  // namespace beta
}  // namespace zel
