// The stereo engine's post-processing: the depth filters in the configured order, and decimation.
#include "StereoPostProcessing.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace zel {
namespace impl {

namespace {

using Filter = StereoDepthConfig::PostProcessing::Filter;
namespace params = filters::params;

// Tells the three modes blockValue implements from any other number cast to the enum. Both
// `decimate` and `configure` ask it first, because blockValue treats whatever is neither skipping
// nor mean as the median.
bool knownMode(DecimationMode mode) {
    return mode == DecimationMode::PIXEL_SKIPPING || mode == DecimationMode::NON_ZERO_MEDIAN || mode == DecimationMode::NON_ZERO_MEAN;
}

// The block whose top-left pixel is `from`, `factor` rows of `factor` pixels `width` apart, as one
// value: its top-left pixel, or the median or rounded mean of its measurements. `kept` is a buffer
// of factor x factor values.
template <typename T>
T blockValue(const T* from, std::size_t width, std::uint32_t factor, DecimationMode mode, std::vector<T>& kept) {
    // Skipping takes the corner pixel even when it is 0, so a block can come out as unmeasured
    // although its other pixels hold values.
    if(mode == DecimationMode::PIXEL_SKIPPING) return from[0];
    std::size_t count = 0;
    std::uint64_t sum = 0;
    for(std::uint32_t dy = 0; dy < factor; ++dy) {
        const T* row = from + dy * width;
        for(std::uint32_t dx = 0; dx < factor; ++dx) {
            // Zeros are left out of both the count and the sum; counted in, they would pull the
            // median and the mean towards 0.
            if(row[dx] == 0) continue;
            kept[count++] = row[dx];
            sum += row[dx];
        }
    }
    if(count == 0) return 0;
    // Adding half the count before the integer division rounds to nearest: 10 and 11 give (21 + 1)
    // / 2 = 11. The sum is 64 bits wide so that 16-bit pixels of a large block do not overflow it.
    if(mode == DecimationMode::NON_ZERO_MEAN) return static_cast<T>((sum + count / 2) / count);
    // Index (count - 1) / 2 is the lower middle value: 1 of four values, 2 of five. Partial
    // sorting stops at `count`, since the entries behind it are left over from earlier blocks.
    const auto middle = kept.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    std::nth_element(kept.begin(), middle, kept.begin() + static_cast<std::ptrdiff_t>(count));
    return *middle;
}

// Both sides are addressed as packed rows: the input by `width`, the output by `outWidth`. The
// caller picks outWidth and outHeight so that whole blocks fit, which keeps blockValue inside the
// input.
template <typename T>
void decimatePixels(const T* in, std::size_t width, std::uint32_t factor, DecimationMode mode, T* out, std::size_t outWidth, std::size_t outHeight) {
    // One buffer serves all blocks, sized for a block in which every pixel is measured.
    std::vector<T> kept(static_cast<std::size_t>(factor) * factor);
    for(std::size_t y = 0; y < outHeight; ++y) {
        const T* blockRow = in + y * factor * width;
        T* row = out + y * outWidth;
        for(std::size_t x = 0; x < outWidth; ++x) row[x] = blockValue(blockRow + x * factor, width, factor, mode, kept);
    }
}

}  // namespace

std::shared_ptr<ImgFrame> decimate(const ImgFrame& frame, std::uint32_t factor, DecimationMode mode) {
    const auto type = frame.getType();
    if(type != ImgFrame::Type::RAW8 && type != ImgFrame::Type::RAW16) throw std::runtime_error("Decimation takes RAW8 and RAW16 frames only");
    if(!knownMode(mode)) throw std::invalid_argument("Unknown decimation mode " + std::to_string(static_cast<std::int32_t>(mode)));
    const std::size_t width = frame.getWidth();
    const std::size_t height = frame.getHeight();
    // A factor wider or taller than the frame would leave an output side of 0, and a factor of 0
    // would divide by zero below.
    if(factor == 0 || factor > width || factor > height) {
        throw std::runtime_error("Decimation factor " + std::to_string(factor) + " does not fit a " + std::to_string(width) + " x " + std::to_string(height)
                                 + " frame");
    }
    // The pixel loops do no bounds checks of their own, so the payload length has to be settled
    // before they start.
    if(!holdsWholeFrame(frame)) throw std::runtime_error("Decimation: the frame's payload is shorter than its size");
    // Integer division drops the partial blocks: 1280 x 720 by 3 gives 426 x 240, and the last two
    // columns are not read.
    const std::size_t outWidth = width / factor;
    const std::size_t outHeight = height / factor;
    const bool wide = type == ImgFrame::Type::RAW16;
    cv::Mat pixels(static_cast<int>(outHeight), static_cast<int>(outWidth), wide ? CV_16UC1 : CV_8UC1);
    const std::uint8_t* data = frame.getData().data();
    if(wide) {
        decimatePixels(reinterpret_cast<const std::uint16_t*>(data), width, factor, mode, pixels.ptr<std::uint16_t>(), outWidth, outHeight);
    } else {
        decimatePixels(data, width, factor, mode, pixels.ptr<std::uint8_t>(), outWidth, outHeight);
    }
    auto out = std::make_shared<ImgFrame>();
    // The metadata comes over first, so that the pixels, type and size set afterwards are the ones
    // that stay.
    out->setMetadata(frame);
    out->setCvFrame(pixels, type);
    const float scale = 1.0f / static_cast<float>(factor);
    out->transformation.addScale(scale, scale);
    // Scaling alone would put 1280 / 3 at 426.67 pixels, so the size is set to the whole blocks
    // actually produced.
    out->transformation.setSize(outWidth, outHeight);
    return out;
}

// The median filter is made with a limit of 7 because makeDepthFilter's default of 5 would refuse
// the 7 x 7 kernel that `configure` accepts. The stage list starts empty, so `run` leaves frames
// alone at first.
StereoPostProcessing::StereoPostProcessing()
    : median_(makeDepthFilter(params::MedianFilter::OFF, 7)),
      speckle_(makeDepthFilter(params::SpeckleFilter{})),
      spatial_(makeDepthFilter(params::SpatialFilter{})),
      temporal_(makeDepthFilter(params::TemporalFilter{})) {}

// Works in two halves: everything that can be refused is checked first, then the members change. A
// check moved below the first setParams could leave old and new settings mixed after a throw.
void StereoPostProcessing::configure(const Settings& settings) {
    const auto median = static_cast<std::int32_t>(settings.median);
    if(median != 0 && median != 3 && median != 5 && median != 7) throw std::invalid_argument("Median filter size must be 0, 3, 5 or 7, got " + std::to_string(median));
    if(const auto why = refusalOf(settings.spatialFilter)) throw std::invalid_argument(*why);
    const auto& decimation = settings.decimationFilter;
    if(!knownMode(decimation.decimationMode)) {
        throw std::invalid_argument("Unknown decimation mode " + std::to_string(static_cast<std::int32_t>(decimation.decimationMode)));
    }
    // Each filter gets its parameters even when the order does not name it or it is disabled; the
    // stage list alone decides what runs.
    median_->setParams(settings.median);
    speckle_->setParams(settings.speckleFilter);
    spatial_->setParams(settings.spatialFilter);
    temporal_->setParams(settings.temporalFilter);
    factor_ = decimation.decimationFactor;
    mode_ = decimation.decimationMode;
    // Only the stages that change something; a stage named twice runs twice, as the order says.
    stages_.clear();
    for(const Filter filter : settings.filteringOrder) {
        switch(filter) {
            case Filter::MEDIAN:
                // The filter's own switch counts as well as the order: a median named in the order
                // with kernel 0 yields no stage.
                if(median != 0) stages_.push_back(Stage::Median);
                break;
            case Filter::SPECKLE:
                if(settings.speckleFilter.enable) stages_.push_back(Stage::Speckle);
                break;
            case Filter::SPATIAL:
                if(settings.spatialFilter.enable) stages_.push_back(Stage::Spatial);
                break;
            case Filter::TEMPORAL:
                if(settings.temporalFilter.enable) stages_.push_back(Stage::Temporal);
                break;
            case Filter::DECIMATION:
                // Factors 0 and 1 both mean no decimation, so `run` does not hand `decimate` the 0
                // it would throw on.
                if(factor_ > 1) stages_.push_back(Stage::Decimation);
                break;
            default:
                break;
        }
    }
}

// Stages after a decimation see the smaller frame, so the same filters in another order give other
// results. When a stage throws, what earlier stages did to the frame remains.
void StereoPostProcessing::run(std::shared_ptr<ImgFrame>& frame) {
    for(const Stage stage : stages_) {
        switch(stage) {
            case Stage::Median:
                median_->process(frame);
                break;
            case Stage::Speckle:
                speckle_->process(frame);
                break;
            case Stage::Spatial:
                spatial_->process(frame);
                break;
            case Stage::Temporal:
                temporal_->process(frame);
                break;
            case Stage::Decimation:
                // The caller's pointer now refers to the new frame; the full-size one lives on
                // only if someone else holds it.
                frame = decimate(*frame, factor_, mode_);
                break;
        }
    }
}

// Multiplies once per decimation stage, since a stage named twice runs twice: factor 2 named twice
// gives 4.
std::uint32_t StereoPostProcessing::decimationFactor() const {
    std::uint32_t factor = 1;
    for(const Stage stage : stages_) {
        if(stage == Stage::Decimation) factor *= factor_;
    }
    return factor;
}

}  // namespace impl
}  // namespace zel
