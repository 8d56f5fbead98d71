// Rectification maps between two cameras: the input is warped into a rectified canvas where the two
// views differ only by a horizontal baseline, depth is re-projected along it, and the canvas is warped
// into the target camera. Align's maps (any translation, interpolation by property) and ImageAlign's
// maps (a stereo pair, output size of its own) are both built here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include "pipeline/node/host/align/FrameWarp.hpp"
#include "zelvio/common/Interpolation.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"

namespace zel {
namespace align {

/// Align's maps. A default value holds no maps.
struct RectificationMaps {
    bool noTranslation = false;
    bool pureRotation = false;
    /// The input image's intrinsics.
    ImgTransformation::Matrix3x3 inputIntrinsics{};
    /// Rows 0 to 2: rotation and translation (mm) between the rectified views.
    ImgTransformation::Matrix4x4 combined{};
    std::uint16_t staticDepthPlane = 0;
    /// Horizontal shift (pixels) folded into inputMapX for the static depth plane.
    std::int32_t shiftPx = 0;
    int targetWidth = 0;
    int targetHeight = 0;
    int inputWidth = 0;
    int inputHeight = 0;
    /// Canvas pixel to input pixel.
    cv::Mat inputMapX, inputMapY;
    /// Target pixel to canvas pixel.
    cv::Mat canvasMapX, canvasMapY;
};

/// Refuses (std::runtime_error naming the size) a size an alignment cannot warp into: each side 1 to
/// 16384 pixels, at most 8192 x 8192 pixels in all.
void checkAlignedSize(std::int64_t width, std::int64_t height);

/// Throws std::runtime_error "Failed to prepare rectification maps: ..." on any failure.
RectificationMaps prepareRectificationMaps(const ImgTransformation& input, const ImgTransformation& target, spdlog::logger* logger);

/// Moves the canvas content by the disparity of a fronto-parallel plane at `depth` mm (0: none) by
/// adding to inputMapX; no rebuild.
void applyStaticDepthPlane(RectificationMaps& maps, std::uint16_t depth);

/// OpenCV's interpolation for an Align interpolation value; throws std::invalid_argument
/// "Unsupported Align interpolation" outside -1 to 2. RAW16 and `nearestOnly` always sample nearest.
int alignInterpolation(Interpolation interpolation, ImgFrame::Type type, bool nearestOnly);

/// The frame in the target's view, of the target's size, by the frame type's path. Throws
/// std::runtime_error for a type without a path or a frame of another size than the maps'.
std::shared_ptr<ImgFrame> alignFrame(ImgFrame& frame,
                                     const RectificationMaps& maps,
                                     bool nearestOnly,
                                     std::array<std::uint8_t, 3> border,
                                     Interpolation interpolation,
                                     DepthShifter& shifter);

/// ImageAlign's geometry, kept across frames and rebuilt when the input or target changes.
class ImageAlignMaps {
   public:
    bool valid() const {
        return valid_;
    }
    void invalidate() {
        valid_ = false;
    }
    /// Builds the maps from the input transformation to `output` (the target's transformation scaled
    /// to the output size). Throws what the calibration accessors and OpenCV throw; in particular
    /// OpenCV refuses a pair of cameras at the same position.
    void build(const ImgTransformation& input, const ImgTransformation& output, ImgFrame::Type type, int inputWidth, int inputHeight, spdlog::logger* logger);
    /// Folds the shift of a static plane at `depth` mm into the stage-1 map (0: none).
    void setStaticDepthPlane(std::uint16_t depth);
    /// Stage 1 warp, depth shift (RAW16 without a static plane), stage 2 warp into `output`; types
    /// warped with nearest neighbours read the maps as whole pixels.
    void warp(ImgFrame& input, ImgFrame& output, DepthShifter& shifter);
    /// Whether warp writes every byte of an output of this type (the depth path: both remaps cover
    /// the whole picture), so that the output need not be zeroed first.
    bool warpWritesEveryByte(ImgFrame::Type type) const {
        return type == ImgFrame::Type::RAW16 && staticDepthPlane_ == 0;
    }
    /// Baseline along the rectified x axis (mm) and the input focal length (pixels).
    float tx() const {
        return tx_;
    }
    float fx() const {
        return fx_;
    }
    /// Canvas pixel to input pixel, and output pixel to canvas pixel.
    const cv::Mat& stage1MapX() const {
        return map1x_;
    }
    const cv::Mat& stage1MapY() const {
        return map1y_;
    }
    const cv::Mat& stage2MapX() const {
        return map2x_;
    }
    const cv::Mat& stage2MapY() const {
        return map2y_;
    }

   private:
    bool valid_ = false;
    ImgFrame::Type type_ = ImgFrame::Type::NONE;
    /// Rebuilds the whole-pixel forms of both maps that nearest-neighbour warps read.
    void prepareNearestMaps();

    cv::Mat map1x_, map1y_, map2x_, map2y_;
    /// The maps as whole source pixels (CV_16SC2, rounded as cv::remap rounds for nearest neighbour).
    cv::Mat nearest1_, nearest2_;
    float tx_ = 0.0f;
    float fx_ = 0.0f;
    std::uint16_t staticDepthPlane_ = 0;
    std::int32_t appliedShift_ = 0;
    std::shared_ptr<ImgFrame> canvas_;
    cv::Mat gathered_;
    cv::Mat shifted_;
};

}  // namespace align
}  // namespace zel
