// Composes panoramas of cameras that do not move relative to each other: warp maps, masks, canvas,
// seams, gains and the blender are prepared once from the first group, then every group costs one
// remap per input and a masked copy (DIRECT) or a compensated multi-band blend (BLENDED).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/camera.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include "zelvio/common/CameraModel.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {

class FixedPanoramaCompositor {
   public:
    enum class Composition : std::int32_t { BLENDED = 0, DIRECT = 1 };

    struct Config {
        CameraModel cameraModel = CameraModel::EQUIRECTANGULAR;
        StitchingProperties::SeamFinder seamFinder = StitchingProperties::SeamFinder::GRAPH_CUT_COLOR;
        /// Not positive: the full input resolution.
        double composeMegapix = -1.0;
        /// Of the canvas; not positive: full resolution.
        double seamMegapix = 0.1;
        Composition composition = Composition::BLENDED;
    };

    struct Source {
        cv::Size inputSize;
        cv::Size composeSize;
        cv::Point corner;
        cv::Size warpedSize;
        cv::Mat map1;
        cv::Mat map2;
        cv::Mat mask;
        cv::Mat seamMask;
    };

    void setConfig(const Config& config);
    const Config& getConfig() const {
        return config_;
    }
    void reset();
    /// Throws std::runtime_error for inconsistent input and std::invalid_argument for a camera model
    /// no warper projects onto; a failed preparation leaves the compositor unprepared.
    void prepare(const std::vector<cv::Mat>& images, const std::vector<cv::detail::CameraParams>& cameras, double registrationScale);
    bool isPrepared() const {
        return prepared_;
    }
    cv::Rect getCanvas() const;
    cv::Size getCanvasSize() const;
    double getWarperScale() const;
    double getComposeScale() const {
        return composeScale_;
    }
    const std::vector<Source>& getSources() const {
        return sources_;
    }
    std::vector<cv::Mat> warp(const std::vector<cv::Mat>& images) const;
    cv::Mat compose(const std::vector<cv::Mat>& images);
    /// 255 where input `index` contributes to the panorama, canvas-sized.
    cv::Mat getSourceMask(std::size_t index) const;
    void prepareCompositing(const std::vector<cv::Mat>& warpedImages);

   private:
    void requirePrepared() const;

    Config config_;
    bool prepared_ = false;
    double composeScale_ = 1.0;
    double warperScale_ = 0.0;
    cv::Rect canvas_;
    std::vector<Source> sources_;
    cv::Ptr<cv::detail::ExposureCompensator> compensator_;
    cv::Ptr<cv::detail::Blender> blender_;
};

/// The median of the cameras' focal lengths (mean of the middle two for an even count).
double medianFocal(const std::vector<cv::detail::CameraParams>& cameras);
/// The blender of a canvas: none below a blend width of 1, else multi-band with the band count of
/// the blend width.
cv::Ptr<cv::detail::Blender> blenderFor(cv::Size canvas);

}  // namespace utilities
}  // namespace zel
