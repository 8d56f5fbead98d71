// The depth filters: OpenCV's median filter (and ours for 16-bit kernels beyond its 5 x 5), a speckle
// filter with OpenCV's result, and our spatial and temporal filters.
#include "DepthFilters.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "utility/ParallelFor.hpp"
#include "zelvio/utility/VectorMemory.hpp"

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

template <typename T>
int difference(T a, T b) {
    return std::abs(static_cast<int>(a) - static_cast<int>(b));
}

// Eight pixels of up to 16 bits, the unit the filters step by.
using PixelLanes = cv::v_uint16x8;
constexpr int PixelLaneCount = 8;

// ---- median

// Sorts two lanes into (smaller, larger).
void order(PixelLanes& low, PixelLanes& high) {
    const PixelLanes smaller = cv::v_min(low, high);
    high = cv::v_max(low, high);
    low = smaller;
}

// The median of `count` (odd, at least 3) values per lane; the values are reordered. Forgetful
// selection: of any m + 2 values of 2m + 1, the smallest and the largest cannot be the median, so
// both are dropped and one more value taken in, until three are left. Lanes never trade values, so
// every lane computes what one pixel would alone.
PixelLanes medianOfLanes(PixelLanes* values, int count) {
    const int half = count / 2;
    int first = 0;
    int size = half + 2;
    for(int next = size; next < count; ++next) {
        const int last = first + size - 1;
        for(int i = first + 1; i <= last; ++i) order(values[first], values[i]);
        for(int i = first + 1; i < last; ++i) order(values[i], values[last]);
        // The largest's place takes the next value; the smallest's place is left behind.
        values[last] = values[next];
        ++first;
        --size;
    }
    PixelLanes a = values[first];
    PixelLanes b = values[first + 1];
    order(a, b);
    return cv::v_max(a, cv::v_min(b, values[first + 2]));
}

// Sorts seven lanes in place (an optimal network of 16 exchanges).
void sortSeven(PixelLanes* v) {
    static constexpr int Pairs[16][2] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                                         {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
    for(const auto& pair : Pairs) order(v[pair[0]], v[pair[1]]);
}

// The median of the 7 x 7 windows of one output row, eight pixels at a time. Each column of seven
// is sorted once for the row (the windows beside each other share it); a window's seven sorted
// columns then have their ranks sorted across, which keeps the columns sorted. The value at rank
// (i, j) then has at least (i + 1)(j + 1) - 1 values at or below it and (7 - i)(7 - j) - 1 at or
// above, which rules out all but 29 places, 10 of them below the median and 10 above: the median
// is the median of those 29.
void medianSevenRow(const cv::Mat& padded, int y, int width, std::uint16_t* out, std::vector<std::uint16_t>& columns) {
    constexpr int Size = 7;
    const int paddedWidth = width + Size - 1;
    columns.resize(static_cast<std::size_t>(Size) * paddedWidth);
    for(int x = 0; x < paddedWidth; x += PixelLaneCount) {
        const int from = std::min(x, paddedWidth - PixelLaneCount);
        PixelLanes column[Size];
        for(int k = 0; k < Size; ++k) column[k] = cv::v_load(padded.ptr<std::uint16_t>(y + k) + from);
        sortSeven(column);
        for(int k = 0; k < Size; ++k) cv::v_store(columns.data() + static_cast<std::size_t>(k) * paddedWidth + from, column[k]);
    }
    for(int x = 0; x < width; x += PixelLaneCount) {
        const int from = std::min(x, width - PixelLaneCount);
        PixelLanes ranks[Size][Size];
        for(int k = 0; k < Size; ++k) {
            PixelLanes across[Size];
            for(int j = 0; j < Size; ++j) across[j] = cv::v_load(columns.data() + static_cast<std::size_t>(k) * paddedWidth + from + j);
            sortSeven(across);
            for(int j = 0; j < Size; ++j) ranks[k][j] = across[j];
        }
        PixelLanes candidates[29];
        int count = 0;
        for(int i = 0; i < Size; ++i) {
            for(int j = 0; j < Size; ++j) {
                if((i + 1) * (j + 1) <= 25 && (Size - i) * (Size - j) <= 25) candidates[count++] = ranks[i][j];
            }
        }
        cv::v_store(out + from, medianOfLanes(candidates, count));
    }
}

// The median of every size x size window of 16-bit pixels, the border replicated as cv::medianBlur
// does (which takes 16-bit pixels up to 5 x 5 only). Eight pixels at a time; a row's last few
// pixels are taken by a group that overlaps the one before, and rows narrower than a group one
// pixel at a time. Rows are independent: bands of them run on the worker threads, each band with
// scratch of its own (`columns`, one per band, kept from frame to frame).
void wideMedian(const cv::Mat& pixels, int size, cv::Mat& padded, cv::Mat& filtered, std::vector<std::vector<std::uint16_t>>& columns) {
    const int reach = size / 2;
    cv::copyMakeBorder(pixels, padded, reach, reach, reach, reach, cv::BORDER_REPLICATE);
    filtered.create(pixels.size(), CV_16UC1);
    const int width = pixels.cols;
    const int window = size * size;
    // A band is at least a few rows: a 7 x 7 row of 640 pixels takes some 10 us.
    const int bands = std::clamp(std::min(cv::getNumThreads(), pixels.rows / 8), 1, std::max(1, pixels.rows));
    columns.resize(static_cast<std::size_t>(bands));
    const auto band = [&](int b) {
        std::vector<std::uint16_t>& scratch = columns[static_cast<std::size_t>(b)];
        std::vector<PixelLanes> lanes(static_cast<std::size_t>(window));
        std::vector<std::uint16_t> one(static_cast<std::size_t>(window));
        for(int y = b * pixels.rows / bands; y < (b + 1) * pixels.rows / bands; ++y) {
            if(size == 7 && width >= PixelLaneCount) {
                medianSevenRow(padded, y, width, filtered.ptr<std::uint16_t>(y), scratch);
                continue;
            }
            auto* out = filtered.ptr<std::uint16_t>(y);
            if(width < PixelLaneCount) {
                for(int x = 0; x < width; ++x) {
                    for(int dy = 0; dy < size; ++dy) {
                        const auto* row = padded.ptr<std::uint16_t>(y + dy) + x;
                        std::copy_n(row, size, one.begin() + static_cast<std::ptrdiff_t>(dy) * size);
                    }
                    std::nth_element(one.begin(), one.begin() + window / 2, one.end());
                    out[x] = one[static_cast<std::size_t>(window / 2)];
                }
                continue;
            }
            for(int x = 0; x < width; x += PixelLaneCount) {
                const int from = std::min(x, width - PixelLaneCount);
                for(int dy = 0; dy < size; ++dy) {
                    const auto* row = padded.ptr<std::uint16_t>(y + dy) + from;
                    for(int dx = 0; dx < size; ++dx) lanes[static_cast<std::size_t>(dy * size + dx)] = cv::v_load(row + dx);
                }
                cv::v_store(out + from, medianOfLanes(lanes.data(), window));
            }
        }
    };
    utility::parallelFor(cv::Range(0, bands), [&](const cv::Range& part) {
        for(int b = part.start; b < part.end; ++b) band(b);
    });
}

class MedianFilterWrapper final : public DepthFilter {
   public:
    MedianFilterWrapper(params::MedianFilter size, int largest) : size_(static_cast<std::int32_t>(size)), largest_(largest) {}

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(size_ == 0) return;
        requireDepthType(*frame);
        if(const auto why = medianRefusalOf(size_, largest_)) throw std::runtime_error(*why);
        if(!holdsWholeFrame(*frame)) return;
        const int type = isRaw16(*frame) ? CV_16UC1 : CV_8UC1;
        cv::Mat pixels = wrap(*frame, type);
        // A payload that is exactly the picture and that nobody else holds takes the filtered bytes by
        // a swap with the kept buffer, which then holds this frame's bytes for the next frame: no copy
        // of the picture back into the frame.
        auto* payload = frame->data && typeid(*frame->data) == typeid(VectorMemory) ? static_cast<VectorMemory*>(frame->data.get()) : nullptr;
        const bool swappable = payload != nullptr && frame->data.use_count() == 1 && payload->size() == pixels.total() * pixels.elemSize();
        if(swappable) spare_.resize(payload->size());
        cv::Mat filtered = swappable ? cv::Mat(pixels.rows, pixels.cols, type, spare_.data()) : filtered_;
        if(isRaw16(*frame) && size_ > 5) {
            wideMedian(pixels, size_, padded_, filtered, columns_);
        } else {
            cv::medianBlur(pixels, filtered, size_);
        }
        if(swappable) {
            static_cast<std::vector<std::uint8_t>&>(*payload).swap(spare_);
        } else {
            filtered.copyTo(pixels);
            filtered_ = filtered;
        }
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
    int largest_;
    // Kept from frame to frame: a frame-sized allocation per frame costs its page faults every time.
    cv::Mat filtered_;
    std::vector<std::uint8_t> spare_;
    cv::Mat padded_;
    std::vector<std::vector<std::uint16_t>> columns_;
};

// ---- speckle

// OpenCV's speckle filter, with its result, by labelling runs instead of a flood fill per region:
// regions are the 4-connected sets of pixels other than 0 whose neighbours differ by at most `maxDiff`
// (as the type T reads them, 16-bit depth signed), and every region of at most `maxSize` pixels
// becomes 0. A run is a stretch of a row whose neighbours are joined, or a stretch of zeros (those
// stay zero whatever their run's size). Runs are numbered in scan order, and joined to the runs
// above by union-find at one pixel per pair of runs. The joins of a row are found 8 pixels at a
// time; the work buffers are kept by the caller.
struct SpeckleBuffers {
    std::vector<std::uint32_t> labels;   // per pixel: its run
    std::vector<std::uint32_t> parents;  // per run: union-find, never a later run
    std::vector<std::uint32_t> sizes;    // per run: its length, then at a root its region's size
    std::vector<std::uint8_t> cleared;   // per run: 1 when its region is small
    std::vector<std::uint32_t> ends;     // per run of a row: one past its last pixel
    std::vector<std::uint8_t> starts;    // per pixel of a row: 1 where a run starts
    std::vector<std::uint8_t> joins;     // per pixel of a row: 1 where it joins its run to a new run above
    std::vector<std::uint32_t> pairs;    // the positions of a row where joins is 1
    std::vector<std::int16_t> turnedWide;     // the transposed frame, for 16-bit depth
    std::vector<std::uint8_t> turnedNarrow;   // the transposed frame, for 8-bit depth
};

// 8 pixels of 8 or 16 bits as 16-bit lanes, and back.
PixelLanes loadLanes(const std::uint16_t* p) {
    return cv::v_load(p);
}
PixelLanes loadLanes(const std::uint8_t* p) {
    return cv::v_load_expand(p);
}
void storeLanes(std::uint16_t* p, const PixelLanes& v) {
    cv::v_store(p, v);
}
void storeLanes(std::uint8_t* p, const PixelLanes& v) {
    cv::v_pack_store(p, v);
}

// Transposes 8 x 8 pixels: lanes[k] holds row k of the block, and then column k.
void transpose(PixelLanes (&lanes)[PixelLaneCount]) {
    PixelLanes pairs[PixelLaneCount];
    for(int k = 0; k < PixelLaneCount; k += 2) cv::v_zip(lanes[k], lanes[k + 1], pairs[k], pairs[k + 1]);
    cv::v_uint32x4 quads[PixelLaneCount];
    for(int k = 0; k < PixelLaneCount; k += 4) {
        cv::v_zip(cv::v_reinterpret_as_u32(pairs[k]), cv::v_reinterpret_as_u32(pairs[k + 2]), quads[k], quads[k + 1]);
        cv::v_zip(cv::v_reinterpret_as_u32(pairs[k + 1]), cv::v_reinterpret_as_u32(pairs[k + 3]), quads[k + 2], quads[k + 3]);
    }
    // Halves of 64 bits: the top four rows of two columns, and their bottom four rows.
    for(int k = 0; k < 4; ++k) {
        lanes[2 * k] = cv::v_reinterpret_as_u16(cv::v_combine_low(quads[k], quads[k + 4]));
        lanes[2 * k + 1] = cv::v_reinterpret_as_u16(cv::v_combine_high(quads[k], quads[k + 4]));
    }
}

// Pixels as 16-bit lanes, and the distance of two lanes as the pixel type reads them.
PixelLanes loadSpecklePixels(const std::int16_t* p) {
    return cv::v_reinterpret_as_u16(cv::v_load(p));
}
PixelLanes loadSpecklePixels(const std::uint8_t* p) {
    return cv::v_load_expand(p);
}
PixelLanes speckleDistance(const PixelLanes& a, const PixelLanes& b, std::int16_t /*type*/) {
    return cv::v_absdiff(cv::v_reinterpret_as_s16(a), cv::v_reinterpret_as_s16(b));
}
PixelLanes speckleDistance(const PixelLanes& a, const PixelLanes& b, std::uint8_t /*type*/) {
    return cv::v_absdiff(a, b);
}

void storeSpecklePixels(std::int16_t* p, const PixelLanes& v) {
    cv::v_store(p, cv::v_reinterpret_as_s16(v));
}
void storeSpecklePixels(std::uint8_t* p, const PixelLanes& v) {
    cv::v_pack_store(p, v);
}

// to[x * height + y] = from[y * width + x], 8 x 8 pixels at a time where whole blocks fit.
template <typename T>
void transposePixels(const T* from, int width, int height, T* to) {
    const auto at = [](int y, int x, int w) { return static_cast<std::size_t>(y) * w + x; };
    const int blockRows = height - height % PixelLaneCount;
    const int blockColumns = width - width % PixelLaneCount;
    for(int y = 0; y < blockRows; y += PixelLaneCount) {
        for(int x = 0; x < blockColumns; x += PixelLaneCount) {
            PixelLanes lanes[PixelLaneCount];
            for(int k = 0; k < PixelLaneCount; ++k) lanes[k] = loadSpecklePixels(from + at(y + k, x, width));
            transpose(lanes);
            for(int k = 0; k < PixelLaneCount; ++k) storeSpecklePixels(to + at(x + k, y, height), lanes[k]);
        }
        for(int x = blockColumns; x < width; ++x) {
            for(int k = 0; k < PixelLaneCount; ++k) to[at(x, y + k, height)] = from[at(y + k, x, width)];
        }
    }
    for(int y = blockRows; y < height; ++y) {
        for(int x = 0; x < width; ++x) to[at(x, y, height)] = from[at(y, x, width)];
    }
}

std::uint32_t findRoot(std::uint32_t* parents, std::uint32_t label) {
    while(parents[label] != label) {
        const std::uint32_t up = parents[parents[label]];
        parents[label] = up;
        label = up;
    }
    return label;
}

// Marks, for one row, where runs start and which pixels join their run to the row above (null for
// the first row): a pixel joined to the pixel above joins a new pair of runs unless the pixel before
// was joined to its pixel above within the same two runs.
template <typename T>
void findJoins(const T* row, const T* above, int width, int maxDiff, SpeckleBuffers& buffers) {
    std::uint8_t* starts = buffers.starts.data();
    std::uint8_t* joins = buffers.joins.data();
    const auto near = [maxDiff](int a, int b) { return a != 0 && b != 0 && std::abs(a - b) <= maxDiff; };
    starts[0] = 1;
    joins[0] = above != nullptr && near(row[0], above[0]);
    int x = 1;
    if(maxDiff >= 0) {
        const int widest = std::numeric_limits<T>::max() - std::numeric_limits<T>::min();
        const PixelLanes most = cv::v_setall_u16(static_cast<std::uint16_t>(std::min(maxDiff, widest)));
        const PixelLanes zero = cv::v_setzero_u16();
        const auto nearLanes = [&](const PixelLanes& a, const PixelLanes& b) {
            return (a != zero) & (b != zero) & (speckleDistance(a, b, T{}) <= most);
        };
        for(; x + PixelLaneCount <= width; x += PixelLaneCount) {
            const PixelLanes here = loadSpecklePixels(row + x);
            const PixelLanes before = loadSpecklePixels(row + x - 1);
            const PixelLanes chained = nearLanes(here, before);
            const PixelLanes start = ~(chained | ((here == zero) & (before == zero)));
            PixelLanes join = zero;
            if(above != nullptr) {
                const PixelLanes top = loadSpecklePixels(above + x);
                const PixelLanes topBefore = loadSpecklePixels(above + x - 1);
                join = nearLanes(here, top) & ~(nearLanes(before, topBefore) & chained & nearLanes(top, topBefore));
            }
            std::uint8_t flags[2 * PixelLaneCount];
            cv::v_store(flags, cv::v_pack(start >> 15, join >> 15));
            std::memcpy(starts + x, flags, PixelLaneCount);
            std::memcpy(joins + x, flags + PixelLaneCount, PixelLaneCount);
        }
    }
    for(; x < width; ++x) {
        const int here = row[x];
        const int before = row[x - 1];
        const bool chained = near(here, before);
        starts[x] = !(chained || (here == 0 && before == 0));
        joins[x] = above != nullptr && near(here, above[x]) && !(near(before, above[x - 1]) && chained && near(above[x], above[x - 1]));
    }
}

template <typename T>
void removeSpeckles(T* pixels, int width, int height, int maxSize, int maxDiff, SpeckleBuffers& buffers) {
    if(maxSize <= 0 || width <= 0 || height <= 0) return;
    const std::size_t total = static_cast<std::size_t>(width) * height;
    // Sized once for the largest frame seen: every pixel may start a run, and run 0 is none.
    if(buffers.labels.size() < total) buffers.labels.resize(total);
    if(buffers.parents.size() < total + 1) buffers.parents.resize(total + 1);
    if(buffers.sizes.size() < total + 1) buffers.sizes.resize(total + 1);
    if(buffers.cleared.size() < total + 1) buffers.cleared.resize(total + 1);
    const auto columns = static_cast<std::size_t>(width);
    buffers.starts.resize(columns);
    buffers.joins.resize(columns);
    buffers.pairs.resize(columns);
    buffers.ends.resize(columns + 1);
    std::uint32_t* labels = buffers.labels.data();
    std::uint32_t* parents = buffers.parents.data();
    std::uint32_t* sizes = buffers.sizes.data();
    const std::uint8_t* starts = buffers.starts.data();
    const std::uint8_t* joins = buffers.joins.data();
    std::uint32_t* pairs = buffers.pairs.data();
    std::uint32_t* ends = buffers.ends.data();
    std::uint32_t label = 0;
    for(int y = 0; y < height; ++y) {
        const T* row = pixels + static_cast<std::size_t>(y) * width;
        const T* above = y > 0 ? row - width : nullptr;
        findJoins(row, above, width, maxDiff, buffers);
        // Labels in scan order. ends[k] is one past the last pixel of the row's run k (1 for the
        // first); the last write for a run is its end.
        std::uint32_t* own = labels + static_cast<std::size_t>(y) * width;
        const std::uint32_t before = label;
        ends[0] = 0;
        int joined = 0;
        for(int x = 0; x < width; ++x) {
            label += starts[x];
            own[x] = label;
            ends[label - before] = static_cast<std::uint32_t>(x) + 1;
            pairs[joined] = static_cast<std::uint32_t>(x);
            joined += joins[x];
        }
        for(std::uint32_t l = before + 1; l <= label; ++l) {
            parents[l] = l;
            sizes[l] = ends[l - before] - ends[l - before - 1];
        }
        if(above == nullptr) continue;
        // A region's size is kept at its root, the earliest of its runs.
        const std::uint32_t* up = own - width;
        for(int k = 0; k < joined; ++k) {
            const std::uint32_t x = pairs[k];
            const std::uint32_t a = findRoot(parents, own[x]);
            const std::uint32_t b = findRoot(parents, up[x]);
            const std::uint32_t root = std::min(a, b);
            const std::uint32_t other = std::max(a, b);
            parents[other] = root;
            sizes[root] += a != b ? sizes[other] : 0U;
        }
    }
    // A run's parent is never after it, so in scan order every run's parent already points at its
    // root. The pixels then only read their run's verdict (a store per pixel to the run would make
    // each pixel of a long run wait for the one before).
    const auto most = static_cast<std::uint32_t>(maxSize);
    std::uint8_t* cleared = buffers.cleared.data();
    for(std::uint32_t l = 1; l <= label; ++l) {
        const std::uint32_t root = parents[parents[l]];
        parents[l] = root;
        cleared[l] = sizes[root] <= most ? 1 : 0;
    }
    for(std::size_t i = 0; i < total; ++i) pixels[i] = cleared[labels[i]] != 0 ? T(0) : pixels[i];
}

// Whether more neighbours are joined down the columns than along the rows, in every 16th row: the
// labelling's work grows with the runs and joins between rows, so it then runs on the transposed
// frame, whose regions are the same.
template <typename T>
bool joinedMoreDownColumns(const T* pixels, int width, int height, int maxDiff) {
    const auto near = [maxDiff](int a, int b) { return a != 0 && b != 0 && std::abs(a - b) <= maxDiff; };
    std::size_t across = 0;
    std::size_t down = 0;
    for(int y = 1; y < height; y += 16) {
        const T* row = pixels + static_cast<std::size_t>(y) * width;
        const T* above = row - width;
        for(int x = 1; x < width; ++x) {
            across += near(row[x], row[x - 1]) ? 1 : 0;
            down += near(row[x], above[x]) ? 1 : 0;
        }
    }
    return down > 2 * across;
}

std::vector<std::int16_t>& turnedBuffer(SpeckleBuffers& buffers, std::int16_t /*type*/) {
    return buffers.turnedWide;
}
std::vector<std::uint8_t>& turnedBuffer(SpeckleBuffers& buffers, std::uint8_t /*type*/) {
    return buffers.turnedNarrow;
}

template <typename T>
void removeSpecklesAlongRuns(T* pixels, int width, int height, int maxSize, int maxDiff, SpeckleBuffers& buffers) {
    if(maxSize <= 0 || width <= 0 || height <= 0) return;
    if(!joinedMoreDownColumns(pixels, width, height, maxDiff)) {
        removeSpeckles(pixels, width, height, maxSize, maxDiff, buffers);
        return;
    }
    auto& turned = turnedBuffer(buffers, T{});
    turned.resize(static_cast<std::size_t>(width) * height);
    transposePixels(pixels, width, height, turned.data());
    removeSpeckles(turned.data(), height, width, maxSize, maxDiff, buffers);
    transposePixels(turned.data(), height, width, pixels);
}

class SpeckleFilterWrapper final : public DepthFilter {
   public:
    explicit SpeckleFilterWrapper(const params::SpeckleFilter& params) : params_(params) {}

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(!params_.enable) return;
        requireDepthType(*frame);
        if(!holdsWholeFrame(*frame)) return;
        const int width = static_cast<int>(frame->getWidth());
        const int height = static_cast<int>(frame->getHeight());
        const int maxSize = static_cast<int>(std::min<std::uint32_t>(params_.speckleRange, INT_MAX));
        // Held to the int range: beyond it every difference is within the threshold anyway.
        const int maxDiff = static_cast<int>(std::min<std::uint32_t>(params_.differenceThreshold, INT_MAX));
        if(isRaw16(*frame)) {
            // OpenCV reads 16-bit depth as signed here.
            removeSpecklesAlongRuns(reinterpret_cast<std::int16_t*>(frame->getData().data()), width, height, maxSize, maxDiff, buffers_);
        } else {
            removeSpecklesAlongRuns(frame->getData().data(), width, height, maxSize, maxDiff, buffers_);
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

// The spatial filter's passes, in one thread. Each pass is a chain along a row or a column: a pixel
// is moved towards its processed neighbour, trunc((1 - a) q + a p + 0.5) in single precision. Rows
// are taken 32 at a time into a transposed strip, so that one step along the rows is four vectors of
// 8 rows; columns are stepped a row at a time, 8 columns per vector. Every lane computes what one
// pixel would alone, so the result does not depend on the grouping.
class SpatialPasses {
   public:
    SpatialPasses(float alpha, int delta, int radius, float top)
        : alpha_(alpha), beta_(1.0f - alpha), top_(top), delta_(delta), radius_(radius) {}

    template <typename T>
    void run(T* pixels, int width, int height, int iterations, std::vector<std::uint16_t>& strip) const {
        strip.resize(static_cast<std::size_t>(width) * StripRows);
        for(int i = 0; i < iterations; ++i) {
            // Top to bottom: a strip's rows, then its rows' step down, which needs the row above done.
            for(int y0 = 0; y0 < height; y0 += StripRows) {
                const int rows = std::min(StripRows, height - y0);
                if(width >= 2) filterRows(pixels + static_cast<std::size_t>(y0) * width, width, rows, strip.data());
                for(int y = std::max(y0, 1); y < y0 + rows; ++y) stepDown(rowAt(pixels, width, y - 1), rowAt(pixels, width, y), width);
            }
            for(int y = height - 2; y >= 0; --y) stepUp(rowAt(pixels, width, y + 1), rowAt(pixels, width, y), width);
        }
    }

   private:
    static constexpr int StripRows = 32;
    static constexpr int StripVectors = StripRows / PixelLaneCount;

    template <typename T>
    static T* rowAt(T* pixels, int width, int y) {
        return pixels + static_cast<std::size_t>(y) * width;
    }

    // Held to [0, top] before the truncation, as the lanes' conversion needs; with alpha in [0, 1]
    // the value is in range anyway.
    int blend(int p, int q) const {
        float value = beta_ * static_cast<float>(q) + alpha_ * static_cast<float>(p) + 0.5f;
        value = value > 0.0f ? value : 0.0f;
        value = value < top_ ? value : top_;
        return static_cast<int>(value);
    }
    PixelLanes blend(const PixelLanes& p, const PixelLanes& q) const {
        cv::v_uint32x4 p0;
        cv::v_uint32x4 p1;
        cv::v_uint32x4 q0;
        cv::v_uint32x4 q1;
        cv::v_expand(p, p0, p1);
        cv::v_expand(q, q0, q1);
        const cv::v_float32x4 a = cv::v_setall_f32(alpha_);
        const cv::v_float32x4 b = cv::v_setall_f32(beta_);
        const cv::v_float32x4 half = cv::v_setall_f32(0.5f);
        const cv::v_float32x4 zero = cv::v_setzero_f32();
        const cv::v_float32x4 top = cv::v_setall_f32(top_);
        const auto mix = [&](const cv::v_uint32x4& pv, const cv::v_uint32x4& qv) {
            const cv::v_float32x4 value =
                b * cv::v_cvt_f32(cv::v_reinterpret_as_s32(qv)) + a * cv::v_cvt_f32(cv::v_reinterpret_as_s32(pv)) + half;
            return cv::v_trunc(cv::v_min(cv::v_max(value, zero), top));
        };
        return cv::v_pack_u(mix(p0, q0), mix(p1, q1));
    }

    // Left to right, from the second pixel to the last but one: a pixel after a valid one is smoothed
    // towards it when they differ by 1 to delta; a hole takes its value for at most radius - 1 pixels
    // in a row. `filled` counts the holes filled so far, held at radius.
    PixelLanes stepRight(const PixelLanes& q, const PixelLanes& p, PixelLanes& filled) const {
        const PixelLanes zero = cv::v_setzero_u16();
        const PixelLanes radius = cv::v_setall_u16(static_cast<std::uint16_t>(radius_));
        const PixelLanes delta = cv::v_setall_u16(static_cast<std::uint16_t>(delta_));
        const PixelLanes after = q == zero;
        const PixelLanes hole = p == zero;
        const PixelLanes d = cv::v_absdiff(p, q);
        filled = cv::v_select(after, filled, cv::v_select(hole, cv::v_min(filled + cv::v_setall_u16(1), radius), zero));
        const PixelLanes smoothed = cv::v_select((d != zero) & (d <= delta), blend(p, q), p);
        const PixelLanes fill = cv::v_select(filled < radius, q, p);
        return cv::v_select(after, p, cv::v_select(hole, fill, smoothed));
    }
    // Right to left, from the last but one pixel: as above, but any difference up to delta smooths,
    // and a value of 1 also counts as a hole.
    PixelLanes stepLeft(const PixelLanes& q, const PixelLanes& p, PixelLanes& filled) const {
        const PixelLanes zero = cv::v_setzero_u16();
        const PixelLanes one = cv::v_setall_u16(1);
        const PixelLanes radius = cv::v_setall_u16(static_cast<std::uint16_t>(radius_));
        const PixelLanes delta = cv::v_setall_u16(static_cast<std::uint16_t>(delta_));
        const PixelLanes after = q == zero;
        const PixelLanes hole = p <= one;
        filled = cv::v_select(after, filled, cv::v_select(hole, cv::v_min(filled + one, radius), zero));
        const PixelLanes smoothed = cv::v_select(cv::v_absdiff(p, q) <= delta, blend(p, q), p);
        const PixelLanes fill = cv::v_select(filled < radius, q, p);
        return cv::v_select(after, p, cv::v_select(hole, fill, smoothed));
    }

    // The strip's lane r is row r; whole blocks of 8 x 8 are transposed in vectors.
    template <typename T>
    static void intoStrip(const T* pixels, int width, int rows, std::uint16_t* strip) {
        int x = 0;
        if(rows == StripRows) {
            for(; x + PixelLaneCount <= width; x += PixelLaneCount) {
                for(int r = 0; r < StripRows; r += PixelLaneCount) {
                    PixelLanes lanes[PixelLaneCount];
                    for(int k = 0; k < PixelLaneCount; ++k) lanes[k] = loadLanes(rowAt(pixels, width, r + k) + x);
                    transpose(lanes);
                    for(int k = 0; k < PixelLaneCount; ++k) cv::v_store(strip + static_cast<std::size_t>(x + k) * StripRows + r, lanes[k]);
                }
            }
        }
        for(int r = 0; r < StripRows; ++r) {
            const T* row = r < rows ? rowAt(pixels, width, r) : nullptr;
            for(int c = x; c < width; ++c) strip[static_cast<std::size_t>(c) * StripRows + r] = row != nullptr ? row[c] : 0;
        }
    }
    template <typename T>
    static void fromStrip(const std::uint16_t* strip, int width, int rows, T* pixels) {
        int x = 0;
        if(rows == StripRows) {
            for(; x + PixelLaneCount <= width; x += PixelLaneCount) {
                for(int r = 0; r < StripRows; r += PixelLaneCount) {
                    PixelLanes lanes[PixelLaneCount];
                    for(int k = 0; k < PixelLaneCount; ++k) lanes[k] = cv::v_load(strip + static_cast<std::size_t>(x + k) * StripRows + r);
                    transpose(lanes);
                    for(int k = 0; k < PixelLaneCount; ++k) storeLanes(rowAt(pixels, width, r + k) + x, lanes[k]);
                }
            }
        }
        for(int r = 0; r < rows; ++r) {
            T* row = rowAt(pixels, width, r);
            for(int c = x; c < width; ++c) row[c] = static_cast<T>(strip[static_cast<std::size_t>(c) * StripRows + r]);
        }
    }

    // A strip of `rows` rows through the transposed buffer; the unused lanes hold zeros.
    template <typename T>
    void filterRows(T* pixels, int width, int rows, std::uint16_t* strip) const {
        intoStrip(pixels, width, rows, strip);
        const auto pass = [&](int from, int to, int step, auto move) {
            PixelLanes filled[StripVectors];
            for(auto& f : filled) f = cv::v_setzero_u16();
            for(int x = from; x != to; x += step) {
                const std::uint16_t* q = strip + static_cast<std::size_t>(x - step) * StripRows;
                std::uint16_t* p = strip + static_cast<std::size_t>(x) * StripRows;
                for(int v = 0; v < StripVectors; ++v) {
                    cv::v_store(p + v * PixelLaneCount, (this->*move)(cv::v_load(q + v * PixelLaneCount), cv::v_load(p + v * PixelLaneCount), filled[v]));
                }
            }
        };
        pass(1, width - 1, 1, &SpatialPasses::stepRight);
        pass(width - 2, -1, -1, &SpatialPasses::stepLeft);
        fromStrip(strip, width, rows, pixels);
    }

    // Top to bottom, zeros taking part: a pixel is smoothed towards the one above when they differ by
    // less than delta.
    template <typename T>
    void stepDown(const T* above, T* row, int width) const {
        const PixelLanes delta = cv::v_setall_u16(static_cast<std::uint16_t>(delta_));
        int x = 0;
        for(; x + PixelLaneCount <= width; x += PixelLaneCount) {
            const PixelLanes q = loadLanes(above + x);
            const PixelLanes p = loadLanes(row + x);
            storeLanes(row + x, cv::v_select(cv::v_absdiff(p, q) < delta, blend(p, q), p));
        }
        for(; x < width; ++x) {
            if(difference(row[x], above[x]) < delta_) row[x] = static_cast<T>(blend(row[x], above[x]));
        }
    }
    // Bottom to top, between valid pixels only.
    template <typename T>
    void stepUp(const T* below, T* row, int width) const {
        const PixelLanes zero = cv::v_setzero_u16();
        const PixelLanes delta = cv::v_setall_u16(static_cast<std::uint16_t>(delta_));
        int x = 0;
        for(; x + PixelLaneCount <= width; x += PixelLaneCount) {
            const PixelLanes q = loadLanes(below + x);
            const PixelLanes p = loadLanes(row + x);
            storeLanes(row + x, cv::v_select((p != zero) & (q != zero) & (cv::v_absdiff(p, q) < delta), blend(p, q), p));
        }
        for(; x < width; ++x) {
            if(row[x] != 0 && below[x] != 0 && difference(row[x], below[x]) < delta_) row[x] = static_cast<T>(blend(row[x], below[x]));
        }
    }

    float alpha_;
    float beta_;
    float top_;
    int delta_;
    int radius_;
};

class SpatialFilterWrapper final : public DepthFilter {
   public:
    explicit SpatialFilterWrapper(const params::SpatialFilter& params) {
        take(params);
    }

    void process(std::shared_ptr<ImgFrame>& frame) override {
        if(!params_.enable) return;
        last_ = frame;
        requireDepthType(*frame);
        if(params_.numIterations <= 0 || !holdsWholeFrame(*frame)) return;
        const int width = static_cast<int>(frame->getWidth());
        const int height = static_cast<int>(frame->getHeight());
        const int delta = params_.delta & 0xFF;
        if(isRaw16(*frame)) {
            SpatialPasses(params_.alpha, delta, params_.holeFillingRadius, 65535.0f)
                .run(reinterpret_cast<std::uint16_t*>(frame->getData().data()), width, height, params_.numIterations, strip_);
        } else {
            SpatialPasses(params_.alpha, delta, params_.holeFillingRadius, 255.0f).run(frame->getData().data(), width, height, params_.numIterations, strip_);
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
        if(const auto why = refusalOf(params)) throw std::runtime_error(*why);
        params_ = params;
    }

    params::SpatialFilter params_;
    std::shared_ptr<ImgFrame> last_;
    // The transposed strip of rows, kept from frame to frame.
    std::vector<std::uint16_t> strip_;
};

// ---- temporal

// Whether a missing pixel is filled, as a test on its history. The rules read the history with bit 7
// as the previous frame and bit 0 as the frame eight frames ago; the filter keeps frame slot k at bit
// k, so seen from slot k each bit the rule reads sits k places further left. Every rule is one of
// three tests on the bits it reads: all set, at least two, at least one (no bits: always, never).
struct Persistence {
    enum class Test { All, AtLeastTwo, AtLeastOne };
    Test test = Test::AtLeastOne;
    std::uint8_t bits = 0;

    static Persistence of(int mode, unsigned slot) {
        const unsigned k = slot & 7U;
        const auto seenFrom = [k](unsigned read) { return static_cast<std::uint8_t>(((read << k) | (read >> ((8U - k) & 7U))) & 0xFFU); };
        switch(mode) {
            case 1: return {Test::All, 0xFF};
            case 2: return {Test::AtLeastTwo, seenFrom(0xE0)};
            case 3: return {Test::AtLeastTwo, seenFrom(0xF0)};
            case 4: return {Test::AtLeastTwo, 0xFF};
            case 5: return {Test::AtLeastOne, seenFrom(0xC0)};
            case 6: return {Test::AtLeastOne, seenFrom(0xF8)};
            case 7: return {Test::AtLeastOne, 0xFF};
            case 8: return {Test::All, 0};
            default: return {Test::AtLeastOne, 0};
        }
    }

    // The test on 8 histories held in 16-bit lanes.
    PixelLanes holds(const PixelLanes& history) const {
        const PixelLanes zero = cv::v_setzero_u16();
        const PixelLanes mask = cv::v_setall_u16(bits);
        const PixelLanes read = history & mask;
        switch(test) {
            case Test::All: return read == mask;
            case Test::AtLeastTwo: return (read & (read - cv::v_setall_u16(1))) != zero;
            case Test::AtLeastOne: return read != zero;
        }
        return zero;
    }
};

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

    // Per pixel: a hole takes the last value if the history says it persists; a value close to the
    // last one is blended with it, trunc(a c + (1 - a) l) in single precision (held to the pixel
    // range, as the lanes' conversion needs); any other value starts afresh. 8 pixels at a time, each
    // lane computing what one pixel would alone; the last few pixels go through a padded copy.
    template <typename T>
    void filter(T* pixels, T* last, unsigned slot) {
        const Persistence persistence = Persistence::of(appliedMode_, slot);
        const PixelLanes zero = cv::v_setzero_u16();
        const PixelLanes delta = cv::v_setall_u16(delta_);
        const PixelLanes own = cv::v_setall_u16(static_cast<std::uint16_t>(1U << slot));
        const cv::v_float32x4 a = cv::v_setall_f32(alpha_);
        const cv::v_float32x4 b = cv::v_setall_f32(1.0f - alpha_);
        const cv::v_float32x4 low = cv::v_setzero_f32();
        const cv::v_float32x4 high = cv::v_setall_f32(static_cast<float>(std::numeric_limits<T>::max()));
        const auto mix = [&](const cv::v_uint32x4& c, const cv::v_uint32x4& l) {
            const cv::v_float32x4 value = a * cv::v_cvt_f32(cv::v_reinterpret_as_s32(c)) + b * cv::v_cvt_f32(cv::v_reinterpret_as_s32(l));
            return cv::v_trunc(cv::v_min(cv::v_max(value, low), high));
        };
        const auto step = [&](T* pixel, T* lastValue, std::uint8_t* history) {
            const PixelLanes c = loadLanes(pixel);
            const PixelLanes l = loadLanes(lastValue);
            const PixelLanes h = cv::v_load_expand(history);
            cv::v_uint32x4 c0;
            cv::v_uint32x4 c1;
            cv::v_uint32x4 l0;
            cv::v_uint32x4 l1;
            cv::v_expand(c, c0, c1);
            cv::v_expand(l, l0, l1);
            const PixelLanes blended = cv::v_pack_u(mix(c0, l0), mix(c1, l1));
            const PixelLanes hole = c == zero;
            const PixelLanes known = l != zero;
            const PixelLanes close = known & (cv::v_absdiff(c, l) < delta);
            const PixelLanes kept = known & persistence.holds(h);
            storeLanes(pixel, cv::v_select(hole, cv::v_select(kept, l, c), cv::v_select(close, blended, c)));
            storeLanes(lastValue, cv::v_select(hole, l, cv::v_select(close, blended, c)));
            cv::v_pack_store(history, cv::v_select(hole, h & ~own, cv::v_select(close, h | own, own)));
        };
        std::uint8_t* history = history_.data();
        std::size_t i = 0;
        for(; i + PixelLaneCount <= pixels_; i += PixelLaneCount) step(pixels + i, last + i, history + i);
        const auto rest = static_cast<std::size_t>(pixels_ - i);
        if(rest == 0) return;
        T pixel[PixelLaneCount] = {};
        T lastValue[PixelLaneCount] = {};
        std::uint8_t bits[PixelLaneCount] = {};
        std::copy_n(pixels + i, rest, pixel);
        std::copy_n(last + i, rest, lastValue);
        std::copy_n(history + i, rest, bits);
        step(pixel, lastValue, bits);
        std::copy_n(pixel, rest, pixels + i);
        std::copy_n(lastValue, rest, last + i);
        std::copy_n(bits, rest, history + i);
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
    float alpha_ = 0.4f;
    std::uint8_t delta_ = 20;
};

}  // namespace

std::optional<std::string> medianRefusalOf(std::int32_t size, int largest) {
    if(size == 0) return std::nullopt;
    if(size % 2 != 1) return "Median filter size must be odd, got " + std::to_string(size);
    if(size > largest) return "Median filter size must be <= " + std::to_string(largest) + ", got " + std::to_string(size);
    return std::nullopt;
}

std::optional<std::string> refusalOf(const FilterParams& params) {
    const auto* spatial = std::get_if<params::SpatialFilter>(&params);
    if(spatial == nullptr || spatial->numIterations <= MostSpatialIterations) return std::nullopt;
    return fmt::format("Spatial filter numIterations must be at most {}, got {}", MostSpatialIterations, spatial->numIterations);
}

std::unique_ptr<DepthFilter> makeDepthFilter(const FilterParams& params, int largestMedian) {
    switch(params.index()) {
        case 0: return std::make_unique<MedianFilterWrapper>(std::get<0>(params), largestMedian);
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
    // Checked whole before anything changes, so that a refused configuration leaves every filter as it was.
    for(const auto& params : config.filterParams) {
        if(const auto why = refusalOf(params)) {
            logger.error("ImageFilters: configuration refused, the filters before stay: {}", *why);
            return;
        }
    }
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
