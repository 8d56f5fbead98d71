// Point clusters: re-mapping, link form and the rainbow-palette visualization.
#include "zelvio/pipeline/datatype/Clusters.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/pipeline/datatype/ImgAnnotations.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {
namespace {

// Draws each cluster's points in a colour of its own and remaps the points when the message moves
// to another image transformation. The colours come from a 256-entry palette, interpolated from 64
// computed knots on first use and shared afterwards. Clusters pick evenly spaced entries, so a
// cluster's colour depends on its index and on how many clusters there are.
constexpr std::size_t kMaxVisualized = 255;
constexpr float kThickness = 2.0f;
constexpr int kKnots = 64;

using Palette = std::array<std::array<std::uint8_t, 3>, 256>;
using Channel = std::array<float, kKnots>;

float clampUnit(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The three channels of the rainbow map at 64 knots, each value the single-precision fraction.
std::array<Channel, 3> rainbowKnots() {
    std::array<Channel, 3> t{};
    for(int k = 0; k < kKnots; ++k) {
        // Red stays 0 up to knot 37 and is full from knot 51. Green climbs to 1 by knot 26 and
        // falls to 0 at 51. Blue starts full, drops to 0 at knot 38, then climbs from 6/189 at 51
        // to 126/189 at 63.
        t[0][k] = clampUnit(static_cast<float>(5 * k - 189) / 63.0f);
        t[1][k] = k <= 37 ? std::min(1.0f, static_cast<float>(2.5 * k / 63.0)) : std::max(0.0f, static_cast<float>(252 - 5 * k) / 63.0f);
        t[2][k] = k <= 50 ? clampUnit(static_cast<float>(189 - 5 * k) / 63.0f) : static_cast<float>(6 + 10 * (k - 51)) / 189.0f;
    }
    return t;
}

// 256 entries linearly interpolated between the knots, bytes in channel order (red first).
Palette buildPalette() {
    const auto t = rainbowKnots();
    const float knotStep = 1.0f / 63.0f;
    const float entryStep = 1.0f / 255.0f;
    std::array<float, kKnots> grid{};
    for(int k = 0; k < kKnots; ++k) grid[k] = static_cast<float>(k) * knotStep;

    Palette palette{};
    for(int i = 0; i < 256; ++i) {
        const float e = static_cast<float>(i) * entryStep;
        int lo = 0;
        int hi = kKnots - 1;
        // Bisection ends with neighbouring knots around e, so the divisor below is never zero.
        // Entry 128 lies at 31.6 knots and falls between 31 and 32; entry 0 uses knots 0 and 1.
        while(hi - lo > 1) {
            const int mid = lo + (hi - lo) / 2;
            if(e > grid[mid])
                lo = mid;
            else
                hi = mid;
        }
        for(int c = 0; c < 3; ++c) {
            const float v = (e - grid[lo]) * (t[c][hi] - t[c][lo]) / (grid[hi] - grid[lo]) + t[c][lo];
            const float scaled = std::nearbyint(v * 255.0f);  // ties to even in the default rounding mode
            // Clamped before the cast, because converting an out-of-range float to a byte is
            // undefined.
            palette[i][c] = static_cast<std::uint8_t>(scaled < 0.0f ? 0.0f : (scaled > 255.0f ? 255.0f : scaled));
        }
    }
    return palette;
}

Color colourOf(const std::array<std::uint8_t, 3>& entry) {
    return Color(static_cast<float>(entry[0] / 255.0), static_cast<float>(entry[1] / 255.0), static_cast<float>(entry[2] / 255.0), 1.0f);
}

}  // namespace

namespace detail {

const Palette& clusterPalette() {
    // Thread-safe one-time initialisation; read-only afterwards.
    static const Palette table = buildPalette();
    return table;
}

}  // namespace detail

Clusters::~Clusters() = default;

void Clusters::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum Clusters::getDatatype() const {
    return DatatypeEnum::Clusters;
}

Buffer::VisualizationMessage Clusters::getVisualizationMessage() const {
    const std::size_t count = clusters.size();
    // Beyond 255 clusters the integer step would be 0 and they would all get the same colour.
    if(count > kMaxVisualized) throw std::runtime_error("Cannot visualize more than 255 clusters.");

    ImgAnnotation annotation;
    if(count != 0) {
        const Palette& colours = detail::clusterPalette();
        // Three clusters give a step of 85 and entries 0, 85 and 170. The highest index, (count -
        // 1) * step, stays below 255. The test for zero above guards this division.
        const std::size_t step = kMaxVisualized / count;
        annotation.points.reserve(count);
        for(std::size_t j = 0; j < count; ++j) {
            const Color colour = colourOf(colours[j * step]);
            PointsAnnotation points;
            points.type = PointsAnnotationType::POINTS;
            points.points = clusters[j].points;
            points.outlineColor = colour;
            points.fillColor = colour;
            points.thickness = kThickness;
            annotation.points.push_back(std::move(points));
        }
    }
    auto result = detail::annotationsOf(*this, std::move(annotation));
    result->setTimestampDevice(getTimestampDevice());
    return result;
}

void Clusters::transformToInternal(const ImgTransformation& target) {
    // The source is held as a separate copy while the points are rewritten in place. The new
    // transformation is stored last, once the points match it.
    const ImgTransformation source = detail::requireTransformation(*this, "Source transformation is not set, cannot transform clusters.");
    for(auto& cluster : clusters) {
        for(auto& point : cluster.points) point = source.remapPointTo(target, point);
    }
    setTransformation(target);
}

}  // namespace beta
}  // namespace zel
