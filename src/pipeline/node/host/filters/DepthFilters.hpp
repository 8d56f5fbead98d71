// The depth filter chain that ImageFilters runs on RAW8 and RAW16 frames, where 0 means no
// measurement: median, edge-preserving spatial with hole filling, speckle and temporal filters,
// each working in place on one frame. The host node and the emulated device run the same chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "zelvio/pipeline/datatype/FilterParams.hpp"
#include "zelvio/pipeline/datatype/ImageFiltersConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace impl {

class DepthFilter {
   public:
    /// Filters the frame's pixels in place (rows packed, the stride is not used). A disabled filter
    /// returns at once; a type other than RAW8 or RAW16 throws std::runtime_error.
    virtual void process(std::shared_ptr<ImgFrame>& frame) = 0;
    /// Replaces the parameters; throws std::runtime_error for another filter kind's parameters.
    virtual void setParams(const filters::FilterParams& params) = 0;
    /// "MedianFilter(5)", or the kind's name around its parameters as compact JSON.
    virtual std::string toString() const = 0;
    virtual ~DepthFilter() = default;
};

/// The most passes a spatial filter makes over a frame. Each pass is a full sweep of the frame, so a
/// count near the integer's end would hold its node for days; a handful already smooths as far as
/// smoothing goes.
constexpr std::int32_t MostSpatialIterations = 8;

/// Why no filter may take `params` (a spatial filter asking more than MostSpatialIterations
/// passes), or nothing when they can be taken.
std::optional<std::string> refusalOf(const filters::FilterParams& params);

/// Why a median filter taking kernels up to `largest` cannot filter with a kernel of `size` (an even
/// one, or one wider), or nothing when it can (0 is off).
std::optional<std::string> medianRefusalOf(std::int32_t size, int largest);

/// The filter of the alternative `params` holds; throws std::runtime_error with refusalOf's text
/// for parameters no filter may take (setParams alike). A median filter refuses kernels wider than
/// `largestMedian`: the ImageFilters chain takes up to 5 x 5, the stereo engine's post-processing 7 x 7.
std::unique_ptr<DepthFilter> makeDepthFilter(const filters::FilterParams& params, int largestMedian = 5);

/// Whether the frame's payload holds width x height pixels of its type (RAW8 or RAW16); frames from a
/// device are checked with it before any filter reads them.
bool holdsWholeFrame(const ImgFrame& frame);

/// An ordered chain of filters, position 0 applied first.
class DepthFilterChain {
   public:
    explicit DepthFilterChain(const std::vector<filters::FilterParams>& params);

    /// A configuration with no indices replaces the chain; one with indices retunes the filters at
    /// those positions (out-of-range indices are skipped with a warning). A configuration with fewer
    /// parameters than indices, or with parameters no filter may take (refusalOf), is refused with an
    /// error line and changes nothing.
    void apply(const ImageFiltersConfig& config, spdlog::logger& logger);

    /// The frame to send: the frame itself when the chain is empty, else a filtered copy (the
    /// received frame may be shared with other receivers). Null when the frame's payload is shorter
    /// than its size says; the caller skips it.
    std::shared_ptr<ImgFrame> run(const std::shared_ptr<ImgFrame>& frame);

    std::size_t size() const {
        return filters_.size();
    }
    /// Each filter's text followed by " | ".
    std::string toString() const;

   private:
    std::vector<std::unique_ptr<DepthFilter>> filters_;
};

}  // namespace impl
}  // namespace zel
