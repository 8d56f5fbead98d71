// The output segmentation mask of a filter round: input mask pixels claimed by the output detections
// they belong to, inputs of another transformation read through a per-input remap cache.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"
#include "utility/ParallelFor.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace impl {

namespace {

constexpr std::uint32_t NoPixel = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t NoDetection = 255;

struct Claim {
    std::uint8_t output;
    float lo;
    float hi;
};

// Per input, per input mask value, the output detections that claim those pixels.
using ClaimTable = std::array<std::vector<Claim>, 256>;

bool productOverflows(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a;
}

// Calls `row(y)` for every row below `height`, the rows split over OpenCV's workers: each row of a
// map or mask writes only its own output row and reads only what all rows share. A height beyond
// int is done on this thread.
template <typename Row>
void forEachRow(std::uint64_t height, const Row& row) {
    if(height > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        for(std::uint64_t y = 0; y < height; ++y) row(y);
        return;
    }
    utility::parallelFor(cv::Range(0, static_cast<int>(height)), [&row](const cv::Range& rows) {
        for(int y = rows.start; y < rows.end; ++y) row(static_cast<std::uint64_t>(y));
    });
}

// Rebuilds the map of one input when a key or a size changed; the entry is replaced only when the
// new map is complete.
void refreshPixelMap(MaskRemapCache& cache,
                     const ImgTransformation& reference,
                     const ImgTransformation& source,
                     std::uint64_t width,
                     std::uint64_t height,
                     std::uint64_t maskWidth,
                     std::uint64_t maskHeight) {
    auto referenceKey = utility::serializeNop(reference);
    auto sourceKey = utility::serializeNop(source);
    if(cache.outWidth == width && cache.outHeight == height && cache.maskWidth == maskWidth && cache.maskHeight == maskHeight
       && cache.referenceKey == referenceKey && cache.sourceKey == sourceKey) {
        return;
    }
    // Every index of the mask fits the map's entries below the mark for none.
    if(maskHeight != 0 && (productOverflows(maskWidth, maskHeight) || maskWidth * maskHeight >= NoPixel)) {
        throw std::overflow_error("ImgDetectionsFilter source mask size overflow");
    }
    std::vector<std::uint32_t> map(width * height, NoPixel);
    const auto mapRow = [&](std::uint64_t y) {
        for(std::uint64_t x = 0; x < width; ++x) {
            const Point2f p((static_cast<float>(x) + 0.5f) / static_cast<float>(width), (static_cast<float>(y) + 0.5f) / static_cast<float>(height), true);
            const Point2f q = reference.remapPointTo(source, p);
            if(!std::isfinite(q.x) || !std::isfinite(q.y) || !(q.x >= 0.0f && q.x < 1.0f) || !(q.y >= 0.0f && q.y < 1.0f)) continue;
            const auto sx = static_cast<std::uint64_t>(q.x * static_cast<float>(maskWidth));
            const auto sy = static_cast<std::uint64_t>(q.y * static_cast<float>(maskHeight));
            if(sx < maskWidth && sy < maskHeight) map[y * width + x] = static_cast<std::uint32_t>(sy * maskWidth + sx);
        }
    };
    forEachRow(height, mapRow);
    cache.referenceKey = std::move(referenceKey);
    cache.sourceKey = std::move(sourceKey);
    cache.outWidth = width;
    cache.outHeight = height;
    cache.maskWidth = maskWidth;
    cache.maskHeight = maskHeight;
    cache.pixelMap = std::move(map);
}

}  // namespace

void FilterRoundContext::rebuildMask() {
    std::vector<ClaimTable> tables(inputs.size());
    for(std::size_t k = 0; k < outputRecords.size() && k < NoDetection; ++k) {
        for(const auto& c : outputRecords[k].contributions) {
            if(c.detIndex >= NoDetection) continue;
            tables[c.source][c.detIndex].push_back({static_cast<std::uint8_t>(k), c.lo, c.hi});
        }
    }
    const auto& detections = output->detections;
    // Higher confidence wins a pixel; equal confidence goes to the lower output index.
    const auto beats = [&detections](std::uint8_t challenger, std::uint8_t holder) {
        const float a = detections[challenger].confidence;
        const float b = detections[holder].confidence;
        return a > b || (a == b && challenger < holder);
    };

    std::vector<std::uint8_t> mask;
    // The normalised centre of each output column.
    std::vector<float> columnCentres;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    for(std::size_t s = 0; s < inputs.size(); ++s) {
        const auto& message = *inputs[s];
        // The mask is the payload, read in place (an empty payload is no mask).
        const auto bytes = message.getData();
        if(bytes.empty()) continue;
        const std::uint64_t mw = message.getSegmentationMaskWidth();
        const std::uint64_t mh = message.getSegmentationMaskHeight();
        if(mask.empty()) {
            width = reference ? outWidth : mw;
            height = reference ? outHeight : mh;
            if(height == 0) continue;
            if(productOverflows(width, height)) throw std::overflow_error("ImgDetectionsFilter mask size overflow");
            mask.assign(width * height, NoDetection);
            if(mask.empty()) continue;
        }

        const std::uint32_t* map = nullptr;
        if(reference) {
            auto& cache = (*caches)[s];
            refreshPixelMap(cache, *reference, *message.transformation, width, height, mw, mh);
            map = cache.pixelMap.data();
        }
        const auto& table = tables[s];
        // Most pixels hold a value no output detection claims: one look-up tells.
        std::array<bool, 256> claimed{};
        for(std::size_t v = 0; v < table.size(); ++v) claimed[v] = !table[v].empty();
        if(columnCentres.size() != width) {
            columnCentres.resize(width);
            for(std::uint64_t x = 0; x < width; ++x) columnCentres[x] = (static_cast<float>(x) + 0.5f) / static_cast<float>(width);
        }
        const std::uint8_t* const pixels = bytes.data();
        const std::uint64_t size = bytes.size();
        const auto claimRow = [&](std::uint64_t y) {
            std::uint8_t* const row = mask.data() + y * width;
            const std::uint32_t* const rowMap = map ? map + y * width : nullptr;
            // Without a map the pixels of the row are those of the mask's row, as far as it reaches.
            const std::uint64_t end = map ? width : (y < mh ? std::min(width, mw) : 0);
            for(std::uint64_t x = 0; x < end; ++x) {
                const std::uint64_t index = rowMap ? rowMap[x] : y * mw + x;
                if(index >= size || !claimed[pixels[index]]) continue;
                const float xn = columnCentres[x];
                auto& pixel = row[x];
                for(const auto& claim : table[pixels[index]]) {
                    // Written so that a NaN bound does not exclude.
                    if(claim.lo > xn || xn > claim.hi) continue;
                    if(pixel == NoDetection || beats(claim.output, pixel)) pixel = claim.output;
                }
            }
        };
        // The inputs stay in order: a later input meets the claims of an earlier one.
        forEachRow(height, claimRow);
    }
    if(width != 0 && height != 0) {
        // width x height bytes by construction: the mask becomes the payload without a copy.
        output->setData(std::move(mask));
        output->segmentationMaskWidth = width;
        output->segmentationMaskHeight = height;
    }
}

}  // namespace impl
}  // namespace zel
