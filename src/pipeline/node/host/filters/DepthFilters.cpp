// The depth filters: OpenCV's median and speckle filters, and our spatial and temporal filters.
#include "DepthFilters.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace zel {
namespace impl {

namespace {

using FilterParams = filters::FilterParams;
namespace params = filters::params;

constexpr const char* kUnsupportedType = "Unsupported frame type. Supported types are RAW16 and RAW8.";

bool isRaw16(const ImgFrame& frame) {
    return frame.getType() == ImgFrame::Type::RAW16;
}

void requireDepthType(const ImgFrame& frame, const char* text = kUnsupportedType) {
    const auto type = frame.getType();
    if(type != ImgFrame::Type::RAW8 && type != ImgFrame::Type::RAW16) throw std::runtime_error(text);
}

std::uint64_t pixelCount(const ImgFrame& frame) {
    return static_cast<std::uint64_t>(frame.getWidth()) * frame.getHeight();
}

// The frame's pixels as a matrix over its payload, no copy.
cv::Mat wrap(ImgFrame& frame, int type) {
    return cv::Mat(static_cast<int>(frame.getHeight()), static_cast<int>(frame.getWidth()), type, frame.getData().data());
}

std::string withJson(const char* name, const nlohmann::json& params) {
    return std::string(name) + "(" + params.dump() + ")";
}

[[noreturn]] void wrongParams(const char* expected, const FilterParams& params) {
    throw std::runtime_error(fmt::format("Invalid filter params. Expected {}, got {}", expected, params.index()));
}

// ---- median

class MedianFilterWrapper final : public DepthFilter {
   public:
    explicit MedianFilterWrapper(params::MedianFilter size) : size_(static_cast<std::int32_t>(size)) {}

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(size_ == 0) return;
        requireDepthType(*frame);
        if(size_ % 2 != 1) throw std::runtime_error("Median filter size must be odd, got " + std::to_string(size_));
        if(size_ > 5) throw std::runtime_error("Median filter size must be <= 5, got " + std::to_string(size_));
        if(!holdsWholeFrame(*frame)) return;
        cv::Mat pixels = wrap(*frame, isRaw16(*frame) ? CV_16UC1 : CV_8UC1);
        cv::medianBlur(pixels, filtered_, size_);
        filtered_.copyTo(pixels);
    }

    void setParams(const FilterParams& params) override {
        const auto* size = std::get_if<params::MedianFilter>(&params);
        if(size == nullptr) wrongParams("MedianFilterParams", params);
        size_ = static_cast<std::int32_t>(*size);
    }

    std::string toString() const override {
        return "MedianFilter(" + std::to_string(size_) + ")";
    }

   private:
    std::int32_t size_;
    // Kept from frame to frame: a frame-sized allocation per frame costs its page faults every time.
    cv::Mat filtered_;
};

// ---- speckle

// OpenCV's speckle filter by union-find instead of a flood fill per region, with its result: regions
// are the 4-connected sets of pixels other than 0 whose neighbours differ by at most `maxDiff` (as
// the type T reads them, 16-bit depth signed), and every region of at most `maxSize` pixels becomes
// 0. The work buffers are kept by the caller.
struct SpeckleBuffers {
    std::vector<std::int32_t> labels;
    std::vector<std::int32_t> parents;
    std::vector<std::int32_t> sizes;
};

template <typename T>
void removeSpeckles(cv::Mat& image, int maxSize, int maxDiff, SpeckleBuffers& buffers) {
    auto& labels = buffers.labels;
    auto& parents = buffers.parents;
    const int width = image.cols;
    const int height = image.rows;
    labels.assign(static_cast<std::size_t>(width) * height, -1);
    parents.clear();
    const auto root = [&parents](std::int32_t label) {
        while(parents[static_cast<std::size_t>(label)] != label) {
            const std::int32_t up = parents[static_cast<std::size_t>(parents[static_cast<std::size_t>(label)])];
            parents[static_cast<std::size_t>(label)] = up;
            label = up;
        }
        return label;
    };
    const auto joined = [maxDiff](int a, int b) { return b != 0 && std::abs(a - b) <= maxDiff; };
    for(int y = 0; y < height; ++y) {
        const T* row = image.ptr<T>(y);
        const T* above = y > 0 ? image.ptr<T>(y - 1) : nullptr;
        std::int32_t* own = labels.data() + static_cast<std::size_t>(y) * width;
        const std::int32_t* up = y > 0 ? own - width : nullptr;
        for(int x = 0; x < width; ++x) {
            const int value = row[x];
            if(value == 0) continue;
            const bool left = x > 0 && joined(value, row[x - 1]);
            const bool top = above != nullptr && joined(value, above[x]);
            if(left && top) {
                const std::int32_t a = root(own[x - 1]);
                const std::int32_t b = root(up[x]);
                own[x] = std::min(a, b);
                parents[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            } else if(left) {
                own[x] = own[x - 1];
            } else if(top) {
                own[x] = up[x];
            } else {
                own[x] = static_cast<std::int32_t>(parents.size());
                parents.push_back(own[x]);
            }
        }
    }
    // Sizes per region, then the small regions cleared.
    auto& sizes = buffers.sizes;
    sizes.assign(parents.size(), 0);
    for(auto& label : labels) {
        if(label < 0) continue;
        label = root(label);
        ++sizes[static_cast<std::size_t>(label)];
    }
    for(int y = 0; y < height; ++y) {
        T* row = image.ptr<T>(y);
        const std::int32_t* own = labels.data() + static_cast<std::size_t>(y) * width;
        for(int x = 0; x < width; ++x) {
            if(own[x] >= 0 && sizes[static_cast<std::size_t>(own[x])] <= maxSize) row[x] = 0;
        }
    }
}

class SpeckleFilterWrapper final : public DepthFilter {
   public:
    explicit SpeckleFilterWrapper(const params::SpeckleFilter& params) : params_(params) {}

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(!params_.enable) return;
        requireDepthType(*frame);
        if(!holdsWholeFrame(*frame)) return;
        // OpenCV reads 16-bit depth as signed here.
        cv::Mat pixels = wrap(*frame, isRaw16(*frame) ? CV_16SC1 : CV_8UC1);
        const int maxSize = static_cast<int>(std::min<std::uint32_t>(params_.speckleRange, INT_MAX));
        // Rounded to an integer as OpenCV's own speckle filter takes it.
        const int maxDiff = cvRound(static_cast<double>(params_.differenceThreshold));
        if(isRaw16(*frame)) {
            removeSpeckles<std::int16_t>(pixels, maxSize, maxDiff, buffers_);
        } else {
            removeSpeckles<std::uint8_t>(pixels, maxSize, maxDiff, buffers_);
        }
    }

    void setParams(const FilterParams& params) override {
        const auto* speckle = std::get_if<params::SpeckleFilter>(&params);
        if(speckle == nullptr) wrongParams("SpeckleFilterParams", params);
        params_ = *speckle;
    }

    std::string toString() const override {
        return withJson("SpeckleFilter", params_);
    }

   private:
    params::SpeckleFilter params_;
    // Work buffers kept from frame to frame.
    SpeckleBuffers buffers_;
};

// ---- spatial

// Moves pixel p towards its processed neighbour q: trunc((1 - a) q + a p + 0.5) in single precision.
template <typename T>
T blend(T p, T q, float alpha) {
    return static_cast<T>((1.0f - alpha) * static_cast<float>(q) + alpha * static_cast<float>(p) + 0.5f);
}

template <typename T>
int difference(T a, T b) {
    return std::abs(static_cast<int>(a) - static_cast<int>(b));
}

class SpatialFilterWrapper final : public DepthFilter {
   public:
    explicit SpatialFilterWrapper(const params::SpatialFilter& params) {
        take(params);
    }

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(!params_.enable) return;
        last_ = frame;
        requireDepthType(*frame);
        if(iterations_ <= 0 || !holdsWholeFrame(*frame)) return;
        const int width = static_cast<int>(frame->getWidth());
        const int height = static_cast<int>(frame->getHeight());
        if(isRaw16(*frame)) {
            filter(reinterpret_cast<std::uint16_t*>(frame->getData().data()), width, height);
        } else {
            filter(frame->getData().data(), width, height);
        }
    }

    void setParams(const FilterParams& params) override {
        const auto* spatial = std::get_if<params::SpatialFilter>(&params);
        if(spatial == nullptr) wrongParams("SpatialFilterParams", params);
        take(*spatial);
    }

    std::string toString() const override {
        return withJson("SpatialFilter", params_);
    }

   private:
    void take(const params::SpatialFilter& params) {
        params_ = params;
        alpha_ = params.alpha;
        delta_ = static_cast<std::uint8_t>(params.delta & 0xFF);
        iterations_ = params.numIterations;
        radius_ = params.holeFillingRadius;
    }

    // Rows are filtered independently of each other, and columns too: rows run on OpenCV's worker
    // threads a band at a time, columns a strip at a time, with the same result as in one thread.
    static constexpr int StripColumns = 64;

    template <typename T>
    void filter(T* pixels, int width, int height) const {
        const int strips = (width + StripColumns - 1) / StripColumns;
        for(int i = 0; i < iterations_; ++i) {
            cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
                for(int y = rows.start; y < rows.end; ++y) filterRow(pixels + static_cast<std::size_t>(y) * width, width);
            });
            if(height <= 1) continue;
            cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
                for(int strip = range.start; strip < range.end; ++strip) {
                    filterColumns(pixels, width, height, strip * StripColumns, std::min(width, (strip + 1) * StripColumns));
                }
            });
        }
    }

    // Left to right, then right to left. A hole after a valid pixel takes its value for at most
    // radius - 1 pixels in a row; right to left, a value of 1 also counts as a hole.
    template <typename T>
    void filterRow(T* row, int width) const {
        int filled = 0;
        for(int x = 1; x <= width - 2; ++x) {
            const T q = row[x - 1];
            const T p = row[x];
            if(q == 0) continue;
            if(p != 0) {
                filled = 0;
                const int d = difference(p, q);
                if(d >= 1 && d <= delta_) row[x] = blend(p, q, alpha_);
            } else if(radius_ > 0 && ++filled < radius_) {
                row[x] = q;
            }
        }
        filled = 0;
        for(int x = width - 2; x >= 0; --x) {
            const T q = row[x + 1];
            const T p = row[x];
            if(q == 0) continue;
            if(p > 1) {
                filled = 0;
                if(difference(p, q) <= delta_) row[x] = blend(p, q, alpha_);
            } else if(radius_ > 0 && ++filled < radius_) {
                row[x] = q;
            }
        }
    }

    // Columns [first, last): top to bottom with zeros taking part, then bottom to top between valid
    // pixels only.
    template <typename T>
    void filterColumns(T* pixels, int width, int height, int first, int last) const {
        const auto at = [pixels, width](int x, int y) -> T& { return pixels[static_cast<std::size_t>(y) * width + x]; };
        for(int y = 1; y < height; ++y) {
            for(int x = first; x < last; ++x) {
                T& p = at(x, y);
                const T q = at(x, y - 1);
                if(difference(p, q) < delta_) p = blend(p, q, alpha_);
            }
        }
        for(int y = height - 2; y >= 0; --y) {
            for(int x = first; x < last; ++x) {
                T& p = at(x, y);
                const T q = at(x, y + 1);
                if(p != 0 && q != 0 && difference(p, q) < delta_) p = blend(p, q, alpha_);
            }
        }
    }

    params::SpatialFilter params_;
    std::shared_ptr<ImgFrame> last_;
    float alpha_ = 0.5f;
    std::uint8_t delta_ = 0;
    int iterations_ = 0;
    int radius_ = 0;
};

// ---- temporal

std::uint8_t rotateRight(std::uint8_t value, unsigned bits) {
    bits &= 7u;
    return static_cast<std::uint8_t>((value >> bits) | (value << ((8u - bits) & 7u)));
}

int ones(unsigned value) {
    return static_cast<int>(std::bitset<8>(value).count());
}

// Whether a missing pixel is filled, for a history whose bit 7 is the previous frame and bit 0 the
// frame eight frames ago.
bool persistenceRule(int mode, std::uint8_t history) {
    switch(mode) {
        case 1: return history == 0xFF;
        case 2: return ones(history & 0xE0u) >= 2;
        case 3: return ones(history & 0xF0u) >= 2;
        case 4: return ones(history) >= 2;
        case 5: return ones(history & 0xC0u) >= 1;
        case 6: return ones(history & 0xF8u) >= 1;
        case 7: return history != 0;
        case 8: return true;
        default: return false;
    }
}

// Entry h has bit k set when the rule holds for h seen from frame slot k, so that the per-pixel test
// is one lookup.
std::array<std::uint8_t, 256> persistenceTable(int mode) {
    std::array<bool, 256> rule{};
    for(unsigned j = 0; j < 256; ++j) rule[j] = persistenceRule(mode, static_cast<std::uint8_t>(j));
    std::array<std::uint8_t, 256> table{};
    for(unsigned h = 0; h < 256; ++h) {
        for(unsigned k = 0; k < 8; ++k) {
            if(rule[rotateRight(static_cast<std::uint8_t>(h), k)]) table[h] = static_cast<std::uint8_t>(table[h] | (1u << k));
        }
    }
    return table;
}

class TemporalFilterWrapper final : public DepthFilter {
   public:
    explicit TemporalFilterWrapper(const params::TemporalFilter& params) : params_(params) {}

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(!params_.enable) return;
        const bool raw16 = frame->getType() == ImgFrame::Type::RAW16;
        // A frame of another size or pixel width starts the history afresh.
        if(initialized_ && (pixels_ != pixelCount(*frame) || raw16_ != raw16)) {
            initialized_ = false;
            appliedMode_ = kNoMode;
        }
        if(!initialized_) initialize(*frame);
        current_ = frame;
        requireDepthType(*frame);
        if(!holdsWholeFrame(*frame)) return;
        const unsigned slot = frameCounter_;
        if(raw16_) {
            filter(reinterpret_cast<std::uint16_t*>(frame->getData().data()), reinterpret_cast<std::uint16_t*>(lastValues_.data()), slot);
        } else {
            filter(frame->getData().data(), lastValues_.data(), slot);
        }
        frameCounter_ = static_cast<std::uint8_t>((frameCounter_ + 1) % 8);
    }

    void setParams(const FilterParams& params) override {
        const auto* temporal = std::get_if<params::TemporalFilter>(&params);
        if(temporal == nullptr) wrongParams("TemporalFilterParams", params);
        params_ = *temporal;
        initialized_ = false;
    }

    std::string toString() const override {
        return withJson("TemporalFilter", params_);
    }

   private:
    static constexpr std::uint8_t kNoMode = 255;

    void initialize(const ImgFrame& frame) {
        requireDepthType(frame, "Unsupported frame type. Supported types are RAW8 and RAW16.");
        raw16_ = isRaw16(frame);
        pixels_ = pixelCount(frame);
        const std::size_t needed = static_cast<std::size_t>(pixels_) * (raw16_ ? 2 : 1);
        if(lastValues_.size() < needed) lastValues_.assign(needed, 0);
        if(history_.size() < pixels_) history_.assign(static_cast<std::size_t>(pixels_), 0);

        const auto mode = static_cast<std::uint8_t>(static_cast<std::int32_t>(params_.persistencyMode) & 0xFF);
        const auto delta = static_cast<std::uint8_t>(params_.delta & 0xFF);
        if(mode != appliedMode_) {
            appliedMode_ = mode;
            table_ = persistenceTable(mode);
            alpha_ = params_.alpha;
            delta_ = delta;
            resetHistory();
        } else if(!(params_.alpha == alpha_) || delta != delta_) {
            alpha_ = params_.alpha;
            delta_ = delta;
            resetHistory();
        }
        initialized_ = true;
    }

    void resetHistory() {
        std::fill(lastValues_.begin(), lastValues_.end(), 0);
        std::fill(history_.begin(), history_.end(), 0);
        frameCounter_ = 0;
    }

    template <typename T>
    void filter(T* pixels, T* last, unsigned slot) {
        const auto bit = static_cast<std::uint8_t>(1u << slot);
        for(std::uint64_t i = 0; i < pixels_; ++i) {
            const T c = pixels[i];
            T& l = last[i];
            std::uint8_t& h = history_[i];
            if(c == 0) {
                if(l != 0 && ((table_[h] >> slot) & 1u) != 0) pixels[i] = l;
                h = static_cast<std::uint8_t>(h & ~bit);
            } else if(l != 0 && static_cast<T>(difference(c, l)) < delta_) {
                h = static_cast<std::uint8_t>(h | bit);
                const auto v = static_cast<T>(alpha_ * static_cast<float>(c) + (1.0f - alpha_) * static_cast<float>(l));
                pixels[i] = v;
                l = v;
            } else {
                l = c;
                h = bit;
            }
        }
    }

    params::TemporalFilter params_;
    bool initialized_ = false;
    bool raw16_ = false;
    std::uint64_t pixels_ = 0;
    std::uint8_t appliedMode_ = kNoMode;
    std::uint8_t frameCounter_ = 0;
    std::shared_ptr<ImgFrame> current_;
    std::vector<std::uint8_t> lastValues_;
    std::vector<std::uint8_t> history_;
    std::array<std::uint8_t, 256> table_{};
    float alpha_ = 0.4f;
    std::uint8_t delta_ = 20;
};

}  // namespace

std::unique_ptr<DepthFilter> makeDepthFilter(const FilterParams& params) {
    switch(params.index()) {
        case 0: return std::make_unique<MedianFilterWrapper>(std::get<0>(params));
        case 1: return std::make_unique<SpatialFilterWrapper>(std::get<1>(params));
        case 2: return std::make_unique<SpeckleFilterWrapper>(std::get<2>(params));
        default: return std::make_unique<TemporalFilterWrapper>(std::get<3>(params));
    }
}

bool holdsWholeFrame(const ImgFrame& frame) {
    const std::uint64_t bytesPerPixel = isRaw16(frame) ? 2 : 1;
    return frame.getData().size() / bytesPerPixel >= pixelCount(frame);
}

DepthFilterChain::DepthFilterChain(const std::vector<FilterParams>& params) {
    filters_.reserve(params.size());
    for(const auto& p : params) filters_.push_back(makeDepthFilter(p));
}

void DepthFilterChain::apply(const ImageFiltersConfig& config, spdlog::logger& logger) {
    if(config.filterIndices.empty()) {
        *this = DepthFilterChain(config.filterParams);
        logger.debug("ImageFilters: Creating a new filter pipeline. New pipeline is {}", toString());
        return;
    }
    if(config.filterParams.size() < config.filterIndices.size()) {
        logger.error("ImageFilters: update refused: {} filter indices but only {} filter parameters", config.filterIndices.size(), config.filterParams.size());
        return;
    }
    const auto n = filters_.size();
    for(std::size_t i = 0; i < config.filterIndices.size(); ++i) {
        const auto k = config.filterIndices[i];
        if(k < 0 || static_cast<std::size_t>(k) >= n) {
            logger.warn("ImageFilters: Invalid filter index: {}. Should be in range [0, {})", k, n);
            continue;
        }
        filters_[static_cast<std::size_t>(k)]->setParams(config.filterParams[i]);
    }
    logger.debug("ImageFilters: Updating existing filter pipeline. New pipeline is {}", toString());
}

std::shared_ptr<ImgFrame> DepthFilterChain::run(const std::shared_ptr<ImgFrame>& frame) {
    if(filters_.empty()) return frame;
    if((frame->getType() == ImgFrame::Type::RAW8 || frame->getType() == ImgFrame::Type::RAW16) && !holdsWholeFrame(*frame)) return nullptr;
    auto copy = frame->clone();
    for(auto& filter : filters_) filter->process(copy);
    return copy;
}

std::string DepthFilterChain::toString() const {
    std::string text;
    for(const auto& filter : filters_) text += filter->toString() + " | ";
    return text;
}

}  // namespace impl
}  // namespace zel
