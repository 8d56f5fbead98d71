// Warping frames through float maps, by pixel format, and re-projecting depth along a horizontal
// baseline: the per-frame work of both alignment nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace align {

/// Bytes per pixel of the frame types an alignment can warp (1.5 for the 4:2:0 types), 0 for others.
float alignBytesPerPixel(ImgFrame::Type type);
bool isFourTwoZero(ImgFrame::Type type);

/// How a new aligned frame's payload starts: zeroed, or with undefined bytes for a warp that
/// writes every one of them.
enum class AlignedPayload { Zeroed, Overwritten };

/// A new frame of `type`, width x height, planes packed (stride = width x bytes of the first plane,
/// chroma right after luma), its payload as `payload` says; metadata, camera settings, instance
/// number and transformation copied from `source`.
std::shared_ptr<ImgFrame> createAlignedFrame(const ImgFrame& source, int width, int height, AlignedPayload payload = AlignedPayload::Zeroed);

/// Warps `source` into `destination` (same type; its size is the maps' size) through the maps:
/// single-plane and interleaved types directly, planar RGB through BGR, and NV12, NV21 and YUV420p
/// through BGR, each 4:2:0 type written back with its own chroma order (NV21: V before U).
/// Throws std::runtime_error for a type without a path, a payload shorter than its layout, and a
/// 4:2:0 destination of odd width or height.
void warpFrame(ImgFrame& source, ImgFrame& destination, const cv::Mat& mapX, const cv::Mat& mapY, int interpolation, const cv::Scalar& border);

/// The first plane of `frame` as a `cvType` view with the frame's stride, checked against the payload
/// (throws std::runtime_error when the payload is shorter).
cv::Mat firstPlaneView(ImgFrame& frame, int cvType);

/// Horizontal re-projection of 16-bit depth for a rectified pair: a depth v at column x moves to
/// x + round(fx * tx / v), with the next column towards the move also written to close one-pixel
/// holes; the nearer depth wins where several land. The 65,535-entry shift table is kept while fx
/// and tx stay the same.
class DepthShifter {
   public:
    /// `in` and `out` are CV_16UC1 of the same size and must not overlap.
    void shift(const cv::Mat& in, cv::Mat& out, float fx, float tx);
    /// How many times the shift table was built.
    int tableBuilds() const {
        return builds_;
    }

   private:
    std::vector<std::int32_t> table_;
    float fx_ = 0.0f;
    float tx_ = 0.0f;
    int builds_ = 0;
};

}  // namespace align
}  // namespace zel
