// Folding an ordered list of manipulation operations into one perspective transform, the corners
// of the transformed image and the source regions the crops select.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "zelvio/common/RotatedRect.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"

namespace zel {
namespace impl {

/// Row-major; maps column vectors (x, y, 1) from source to output pixels with perspective division.
using ManipMatrix = std::array<std::array<float, 3>, 3>;
/// Four (x, y) points: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<std::array<float, 2>, 4>;
using TransformResult = std::tuple<ManipMatrix, Quad, std::vector<Quad>>;

/// Composes `base.operations` with the block's fitting and centring; writes the final output size
/// into `base` and the implicit operations (fitting resize, centring shift) into `outputOps`.
/// Coordinates are continuous, pixel edges at integers. Throws std::runtime_error (texts of the
/// operation that cannot be composed) and std::bad_variant_access for an empty operation.
template <typename Container>
TransformResult getFullTransform(ImageManipOpsBase<Container>& base,
                                 std::uint64_t inputWidth,
                                 std::uint64_t inputHeight,
                                 ImgFrame::Type inputType,
                                 ImgFrame::Type outputType,
                                 std::vector<ManipOp>& outputOps);

/// Applies one operation to the matrix and corners; may record a source quadrilateral and (crops)
/// set the output size.
void getTransformImpl(const ManipOp& op, ManipMatrix& m, Quad& corners, std::vector<Quad>& srcCorners, std::uint32_t& outputWidth, std::uint32_t& outputHeight);
/// diag(sx, sy, 1) of the resize for an image of the given size.
ManipMatrix getResizeMat(Resize op, float width, float height, std::uint32_t outputWidth, std::uint32_t outputHeight);
/// Fills in whichever output dimension is 0 from the corners (at most 4000 x 3000).
void getOutputSizeFromCorners(const Quad& corners,
                              bool center,
                              const ManipMatrix& transformInv,
                              std::uint32_t inputWidth,
                              std::uint32_t inputHeight,
                              std::uint32_t& outputWidth,
                              std::uint32_t& outputHeight);

/// Maps (x, y) by m, dividing by the third coordinate.
std::array<float, 2> mapPoint(const ManipMatrix& m, const std::array<float, 2>& p);

}  // namespace impl
}  // namespace zel
