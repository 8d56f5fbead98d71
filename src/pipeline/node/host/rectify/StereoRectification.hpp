// Rectifies a calibrated pair of cameras into one stereo geometry: the rotations and the shared target
// camera from OpenCV stereo rectification, the re-sampling maps, and the transformations of the two
// rectified virtual cameras. The Rectification node runs it on the host and the emulated device runs
// the same code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace rectify {

/// What the rectification reads of the node's settings.
struct RectifySettings {
    std::optional<std::uint32_t> outputWidth;
    std::optional<std::uint32_t> outputHeight;
    bool enableRectification = true;
    std::optional<float> alphaScaling;
};

/// One camera of a pair as the rectification sees it.
struct PairInput {
    const ImgTransformation& transformation;
    unsigned width;
    unsigned height;
};

/// The geometry of the last computed pair, reused while neither input transformation changes.
class StereoRectifier {
   public:
    /// Output size of each camera: both the set output size, or each frame's own.
    static cv::Size outputSize(const RectifySettings& settings, const PairInput& camera);

    /// Rebuilds the geometry unless both transformations equal the ones it was computed for; returns
    /// true when it rebuilt. Throws std::invalid_argument "Rectification alphaScaling requires
    /// perspective cameras" and whatever OpenCV and the transformation operations throw.
    bool update(const RectifySettings& settings, const PairInput& first, const PairInput& second, spdlog::logger* logger);

    /// The last pair needs no re-sampling: the input frames are the rectified ones.
    bool identity() const {
        return identity_;
    }
    const cv::Mat& mapX(int camera) const {
        return camera == 0 ? map1X_ : map2X_;
    }
    const cv::Mat& mapY(int camera) const {
        return camera == 0 ? map1Y_ : map2Y_;
    }
    /// Re-samples `output` (made at this camera's output size) from `input` through the maps of
    /// `camera`, as remapFrame does with mapX and mapY, but through the fixed-point form of the maps
    /// converted once when they were built: OpenCV would convert the float maps on every call.
    void remap(int camera, ImgFrame& input, ImgFrame& output) const;
    const ImgTransformation& rectifiedTransformation(int camera) const {
        return camera == 0 ? rectified1_ : rectified2_;
    }

   private:
    bool computed_ = false;
    bool identity_ = false;
    ImgTransformation cached1_;
    ImgTransformation cached2_;
    ImgTransformation rectified1_;
    ImgTransformation rectified2_;
    cv::Mat map1X_, map1Y_, map2X_, map2Y_;
    // The output-sized region of each camera's maps in OpenCV's fixed-point form: whole-pixel
    // positions and interpolation table indices.
    cv::Mat fixed1_, fraction1_, fixed2_, fraction2_;
};

/// A default transformation with source size and size (width, height), `cameraMatrix` as its
/// intrinsics, `extrinsics` and no distortion coefficients.
ImgTransformation createRectifiedImgTransformation(const Extrinsics& extrinsics, const cv::Mat& cameraMatrix, unsigned width, unsigned height);

/// The extrinsics' rotation times the inverse of `rectification` (LU), as three rows of three.
std::vector<std::vector<float>> applyRectificationMatrix(const Extrinsics& extrinsics, const cv::Mat& rectification);

/// A RAW8 frame with `input`'s metadata, of the given size, with an empty payload.
std::shared_ptr<ImgFrame> makeOutputFrame(const std::shared_ptr<ImgFrame>& input, cv::Size size);

/// Re-samples `input` through the top-left output-sized region of the maps into `output` (bilinear,
/// border 0): colour frames keep the input's type, one-channel frames become 8-bit RAW8. The maps
/// are a float pair (x and y) or OpenCV's fixed-point pair (positions and interpolation indices),
/// which give the same picture. OpenCV refuses a one-channel input wider than 8 bits.
void remapFrame(ImgFrame& input, ImgFrame& output, const cv::Mat& mapX, const cv::Mat& mapY);

}  // namespace rectify
}  // namespace zel
