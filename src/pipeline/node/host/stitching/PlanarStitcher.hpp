// Maps the images of calibrated cameras onto one world plane and renders the plane as seen by one
// virtual pinhole camera (the view): a top-down mosaic. Prepared once from the inputs'
// transformations, then every group is composed with the cached maps, seams and exposure gains.
// Positions are in centimetres and the geometry in double precision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/properties/StitchingProperties.hpp"

namespace zel {
namespace utilities {

class PlanarStitcher {
   public:
    using Plane = StitchingProperties::Plane;
    using VirtualCamera = StitchingProperties::VirtualCamera;
    using SeamFinder = StitchingProperties::SeamFinder;

    struct Config {
        std::optional<Plane> plane;
        /// Absent: the view is chosen to look straight down on what the cameras see.
        std::optional<VirtualCamera> view;
        std::uint32_t maxViewWidth = 1920;
        std::uint32_t maxViewHeight = 1920;
        /// Centimetres from an input camera to a plane point it may contribute.
        float maxRange = 1000.0f;
        /// Degrees between an input's viewing ray and the plane.
        float minIncidenceAngle = 5.0f;
        SeamFinder seamFinder = SeamFinder::GRAPH_CUT_COLOR;
    };

    /// An input camera in the origin's coordinates (centimetres).
    struct SourcePose {
        cv::Matx33d rotation;
        cv::Vec3d center;
    };

    /// An input that sees the plane: its fixed-point maps and coverage over its footprint `roi`.
    struct Source {
        std::size_t inputIndex = 0;
        cv::Mat map1;
        cv::Mat map2;
        cv::Mat mask;
        cv::Mat seamMask;
        cv::Rect roi;
        cv::Size inputSize;
    };

    /// Checks the configuration (std::runtime_error with the failing setting), stores it and resets.
    void setConfig(const Config& config);
    const Config& getConfig() const {
        return config_;
    }
    /// Drops the preparation; the configuration stays.
    void reset();
    bool isPrepared() const {
        return prepared_;
    }
    /// Builds the view, maps and sources for one group; std::runtime_error on any geometry it cannot
    /// project, and then unprepared.
    void prepare(const std::vector<ImgTransformation>& transformations);
    /// The view in use and the inputs' common origin socket; throw before a successful prepare.
    const VirtualCamera& getResolvedView() const;
    CameraBoardSocket getOrigin() const;
    /// Throws std::runtime_error unless `transformations` equal the prepared ones.
    void validateTransformations(const std::vector<ImgTransformation>& transformations) const;
    /// The mosaic of one group of 8-bit 3-channel images, exactly the view's size.
    cv::Mat compose(const std::vector<cv::Mat>& images);
    /// Exposure gains and seams from the first warped group.
    void prepareCompositing(const std::vector<cv::Mat>& warped);

    const std::vector<Source>& getSources() const {
        return sources_;
    }

   private:
    VirtualCamera automaticView(const std::vector<ImgTransformation>& transformations, const std::vector<SourcePose>& poses) const;
    void requirePrepared() const;

    Config config_;
    bool prepared_ = false;
    bool compositingPrepared_ = false;
    std::size_t inputCount_ = 0;
    std::vector<ImgTransformation> preparedTransformations_;
    CameraBoardSocket origin_ = CameraBoardSocket::AUTO;
    VirtualCamera resolvedView_ = defaultView();
    cv::Vec3d planePoint_;
    cv::Vec3d planeNormal_;
    std::vector<Source> sources_;
    cv::Ptr<cv::detail::ExposureCompensator> compensator_;

    static VirtualCamera defaultView();
};

/// Centimetres per unit (METER and CUSTOM count as metres).
float centimetresPerUnit(LengthUnit unit);

}  // namespace utilities
}  // namespace zel
