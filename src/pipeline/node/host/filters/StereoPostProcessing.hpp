// The post-processing a stereo engine runs on its disparity before depth is made from it: the depth
// filter chain's median, speckle, spatial and temporal filters and a decimation, in the order the
// stereo configuration names. An engine of its own, so the emulated device and the host share it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/StereoDepthConfig.hpp"

namespace zel {
namespace impl {

using DecimationMode = StereoDepthConfig::PostProcessing::DecimationFilter::DecimationMode;

/// One pixel per whole `factor` x `factor` block of a RAW8 or RAW16 frame, where 0 means no
/// measurement: the block's top-left pixel (PIXEL_SKIPPING), the median of its pixels other than 0
/// (NON_ZERO_MEDIAN; of an even count the lower of the two middle values) or their mean rounded to
/// the nearest integer (NON_ZERO_MEAN); 0 for a block without a measurement. The partial blocks at
/// the right and bottom edges are left out. The result keeps the frame's metadata, its
/// transformation scaled by 1 / factor. Throws std::runtime_error for another frame type, a payload
/// shorter than the frame's size, a factor of 0 or one wider or taller than the frame, and
/// std::invalid_argument for an unknown mode.
std::shared_ptr<ImgFrame> decimate(const ImgFrame& frame, std::uint32_t factor, DecimationMode mode);

class StereoPostProcessing {
   public:
    using Settings = StereoDepthConfig::PostProcessing;

    /// Nothing runs until `configure`.
    StereoPostProcessing();

    /// Takes the stages and their order from `settings`. Each filter keeps its state across a
    /// change (the temporal history lives on unless its own parameters change). Throws
    /// std::invalid_argument, keeping the previous settings, for a median kernel other than 0, 3, 5
    /// and 7, a spatial filter of more passes than MostSpatialIterations or an unknown decimation mode.
    void configure(const Settings& settings);

    /// Runs the configured stages on `frame` in order, in place; decimation replaces the frame by
    /// its smaller copy. The caller hands a frame of its own (not one shared with other receivers).
    /// Throws what the stages throw (a frame type other than RAW8 and RAW16, a frame smaller than
    /// the decimation factor).
    void run(std::shared_ptr<ImgFrame>& frame);

    /// The factor by which `run` divides the frame's sides (1 when no decimation runs).
    std::uint32_t decimationFactor() const;

   private:
    enum class Stage { Median, Speckle, Spatial, Temporal, Decimation };

    std::vector<Stage> stages_;
    std::unique_ptr<DepthFilter> median_;
    std::unique_ptr<DepthFilter> speckle_;
    std::unique_ptr<DepthFilter> spatial_;
    std::unique_ptr<DepthFilter> temporal_;
    std::uint32_t factor_ = 1;
    DecimationMode mode_ = DecimationMode::PIXEL_SKIPPING;
};

}  // namespace impl
}  // namespace zel
