// Palm detection: SSD anchor generation and the decoding of rotated palm boxes.
#include "zelvio/beta/utilities/MediaPipeUtils.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "beta/utilities/AnchorCounts.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"

namespace zel {
namespace beta {
namespace utilities {

namespace {

// Distance between the regression rows of two neighbouring anchors. The decoding below reads
// values 0 to 5, 8 and 9 of a row and leaves the others untouched.
constexpr std::size_t RegressionValues = 18;
constexpr double Pi = 3.14159265358979323846;

// Linear interpolation from minScale at position 0 to maxScale at position count - 1. A single
// layer would divide by zero, so it gets the midpoint instead. With the hand tracker's four
// layers, position 1 gives 0.1484375 + 0.6015625 / 3, about 0.349.
double scaleAt(const MediaPipeUtils::SSDAnchorOptions& options, std::size_t position, std::size_t count) {
    if(count == 1) return (options.minScale + options.maxScale) * 0.5;
    return options.minScale + (options.maxScale - options.minScale) * static_cast<double>(position) / static_cast<double>(count - 1);
}

struct Shape {
    double aspect;
    double scale;
};

// NaN is handed back unchanged, so a coordinate that could not be computed does not turn into a
// plausible 0 or 1.
float clampUnit(float value) {
    if(std::isnan(value)) return value;
    return std::clamp(value, 0.0f, 1.0f);
}

// The options of the hand tracker's anchors for an input of `inputWidth` x `inputHeight`.
MediaPipeUtils::SSDAnchorOptions handtrackerOptions(std::int32_t inputWidth, std::int32_t inputHeight) {
    MediaPipeUtils::SSDAnchorOptions options;
    options.layerCount = 4;
    options.minScale = 0.1484375;
    options.maxScale = 0.75;
    options.inputHeight = inputHeight;
    options.inputWidth = inputWidth;
    options.anchorOffsetX = 0.5;
    options.anchorOffsetY = 0.5;
    // The three equal strides are neighbours, so generateAnchors merges them into one grid with
    // six shapes per cell, while stride 8 has two. A 192 x 192 input gives 24 * 24 * 2 + 12 * 12 *
    // 6 = 2016 anchors.
    options.strides = {8, 16, 16, 16};
    options.aspectRatios = {1.0};
    options.reduceLowestLayer = false;
    options.interpolatedAspectRatio = 1.0;
    // With a fixed size the width and height of an anchor are 1, so the scales and aspect ratios
    // matter here just through the number of shapes they add to a cell.
    options.fixedAnchorSize = true;
    return options;
}

// Cells of a grid of `size` pixels at `stride`, as the generation rounds them (none for a size of 0
// or less).
std::uint64_t cellsAlong(std::int32_t size, std::int32_t stride) {
    const double cells = std::ceil(static_cast<double>(size) / stride);
    // Converting a negative double to an unsigned integer is undefined, hence the test before the
    // cast.
    return cells > 0.0 ? static_cast<std::uint64_t>(cells) : 0;
}

// A decoded palm in input pixels, with its angle in degrees. It is divided by the scale only after
// suppression.
struct Rotated {
    double centreX, centreY, width, height, angle;
    float score;
};

}  // namespace

// Anchors come out ordered by stride group, then row, column and shape. The palm decoding pairs
// anchor i with score i and regression row i, so changing this order would attach the model's
// outputs to the wrong places without any error.
std::vector<MediaPipeUtils::Anchor> MediaPipeUtils::generateAnchors(const SSDAnchorOptions& options) {
    std::vector<Anchor> anchors;
    const std::size_t count = options.strides.size();
    std::size_t layer = 0;
    while(layer < count) {
        const std::int32_t stride = options.strides[layer];
        // Checked before the divisions below and before the stride is used to group layers.
        if(stride <= 0) throw std::runtime_error(fmt::format("Anchor strides must be positive, got {}.", stride));

        std::vector<Shape> shapes;
        std::size_t last = layer;
        // Collects the shapes of neighbouring layers with the same stride. The first pass matches
        // by definition, so `last` moves on by at least one and the outer loop ends. Equal strides
        // that are not neighbours get separate grids.
        while(last < count && options.strides[last] == stride) {
            const double scale = scaleAt(options, last, count);
            // The reduced first layer has exactly these three shapes; the configured aspect ratios
            // and the interpolated one are not used for it.
            if(last == 0 && options.reduceLowestLayer) {
                shapes.push_back({1.0, 0.1});
                shapes.push_back({2.0, scale});
                shapes.push_back({0.5, scale});
            } else {
                for(double aspect : options.aspectRatios) shapes.push_back({aspect, scale});
                if(options.interpolatedAspectRatio > 0.0) {
                    // The extra shape lies between this layer's scale and the next one's, as their
                    // geometric mean. The last layer has no successor and takes 1.0: for a scale
                    // of 0.75 that is sqrt(0.75), about 0.866.
                    const double next = last + 1 == count ? 1.0 : scaleAt(options, last + 1, count);
                    shapes.push_back({options.interpolatedAspectRatio, std::sqrt(scale * next)});
                }
            }
            ++last;
        }

        // Rounding up gives a partly covered cell at the edge its own anchors: 100 pixels at
        // stride 16 make 7 cells. A size of zero or less leaves the loops without a pass.
        const auto rows = static_cast<std::int64_t>(std::ceil(static_cast<double>(options.inputHeight) / stride));
        const auto columns = static_cast<std::int64_t>(std::ceil(static_cast<double>(options.inputWidth) / stride));
        for(std::int64_t y = 0; y < rows; ++y) {
            for(std::int64_t x = 0; x < columns; ++x) {
                for(const Shape& shape : shapes) {
                    // Splitting the root over both sides keeps the area at scale squared while
                    // width / height equals the aspect: aspect 4 and scale 0.5 give 1.0 by 0.25.
                    const double root = std::sqrt(shape.aspect);
                    const double width = options.fixedAnchorSize ? 1.0 : shape.scale * root;
                    const double height = options.fixedAnchorSize ? 1.0 : shape.scale / root;
                    // Centres are fractions of the grid, not of the pixel size. With 24 columns
                    // and an offset of 0.5 they run from 0.5 / 24 to 23.5 / 24.
                    anchors.push_back({(static_cast<double>(x) + options.anchorOffsetX) / static_cast<double>(columns),
                                       (static_cast<double>(y) + options.anchorOffsetY) / static_cast<double>(rows),
                                       width,
                                       height});
                }
            }
        }
        layer = last;
    }
    return anchors;
}

std::vector<MediaPipeUtils::Anchor> MediaPipeUtils::generateHandtrackerAnchors(std::int32_t inputWidth, std::int32_t inputHeight) {
    return generateAnchors(handtrackerOptions(inputWidth, inputHeight));
}

std::uint64_t palmAnchorCount(std::int32_t scale) {
    // Per layer, one anchor per aspect ratio and the interpolated one on every cell of its stride's
    // grid; at most about 2^57 for the largest scale, so the sum cannot wrap.
    const auto options = handtrackerOptions(scale, scale);
    const std::uint64_t shapes = options.aspectRatios.size() + (options.interpolatedAspectRatio > 0.0 ? 1 : 0);
    std::uint64_t count = 0;
    // Counting layer by layer gives the same total as the merged grids of generateAnchors, since
    // merging adds up shapes on an equal grid. A scale of 192 gives 1152 + 3 * 288 = 2016. A
    // change to the generation has to be repeated here.
    for(const std::int32_t stride : options.strides) count += cellsAlong(scale, stride) * cellsAlong(scale, stride) * shapes;
    return count;
}

// Scores are filtered first, so that just the candidates are decoded. Each candidate becomes a
// rotated square in pixels, overlapping ones are suppressed, and the survivors are scaled to 0..1.
MediaPipeUtils::PalmDetections MediaPipeUtils::computeMediaPipePalmDetections(const std::vector<float>& regressions,
                                                                              const std::vector<float>& rawScores,
                                                                              const std::vector<Anchor>& anchors,
                                                                              float confidenceThreshold,
                                                                              float iouThreshold,
                                                                              int maxDetections,
                                                                              int scale) {
    std::vector<float> scores(rawScores.size());
    std::vector<std::size_t> candidates;
    for(std::size_t i = 0; i < rawScores.size(); ++i) {
        // Sigmoid of the raw score: 0 becomes 0.5. A NaN fails the comparison below and is no
        // candidate.
        scores[i] = 1.0f / (std::exp(-rawScores[i]) + 1.0f);
        if(scores[i] > confidenceThreshold) candidates.push_back(i);
    }
    // Without a candidate the result is empty and the sizes below are not compared.
    if(candidates.empty()) return {};
    // The division rounds down, so equality means at least one full regression row per score,
    // which keeps the row pointer below inside the vector.
    if(regressions.size() / RegressionValues != scores.size() || anchors.size() != scores.size()) {
        throw std::runtime_error("Wrong parser scale set. Please use setScale method to set different scale according to model dimensions (e.g. 128).");
    }

    const auto s = static_cast<double>(scale);
    std::vector<Rotated> palms;
    palms.reserve(candidates.size());
    for(std::size_t i : candidates) {
        const auto& [xc, yc, aw, ah] = anchors[i];
        const float* r = regressions.data() + i * RegressionValues;
        const auto at = [&](std::size_t k) { return static_cast<double>(r[k]); };
        // Offsets are in pixels relative to the anchor centre. With s = 192, an anchor width of 1
        // and xc = 0.5, an offset of 19.2 gives 0.6.
        const double cx = at(0) * aw / s + xc;
        const double cy = at(1) * ah / s + yc;
        // Adding and removing the centre is not a no-op in floating point: it rounds the size to
        // the precision of the sum. Shortening the expression can change the last bits and,
        // through the truncation below, a corner by a whole pixel.
        const double w = (at(2) * aw / s + xc) - xc;
        const double h = (at(3) * ah / s + yc) - yc;
        if(w < 0.0 || h < 0.0) continue;
        // Half the height on both sides, as the model's reference decoding does.
        const double left = cx - h * 0.5;
        const double top = cy - h * 0.5;
        const double k0x = at(4) * aw / s + xc;
        const double k0y = at(5) * ah / s + yc;
        const double k2x = at(8) * aw / s + xc;
        const double k2y = at(9) * ah / s + yc;

        // Because `left` was taken with the height, a box that is not square has its centre moved
        // by (w - h) / 2: cx = 0.5, w = 0.2 and h = 0.3 give 0.45. Vertically the centre stays at
        // cy.
        const double ux = left + 0.5 * w;
        const double uy = top + 0.5 * h;
        // Angle of the line from point 0 to point 2, measured from upright; y is negated because
        // it grows downwards. Point 2 straight above point 0 gives 0, straight to the right gives
        // Pi / 2.
        double theta = Pi / 2.0 - std::atan2(-(k2y - k0y), k2x - k0x);
        // Wraps the angle into -Pi to Pi: 5/4 Pi becomes -3/4 Pi.
        theta -= std::floor((theta + Pi) / (2.0 * Pi)) * 2.0 * Pi;

        const double px = ux * s;
        const double py = uy * s;
        // The longer side is used for both directions, so the rotated box is a square before
        // truncation.
        const double side = h * s > w * s ? h * s : w * s;
        const double a = 0.5 * std::sin(theta) * side;
        const double b = 0.5 * std::cos(theta) * side;
        // At theta 0 the corners 0 to 3 are bottom-left, top-left, top-right and bottom-right.
        // Corners 2 and 3 are 0 and 1 mirrored through the centre.
        const double p0x = px - a - b, p0y = py + b - a;
        const double p1x = px + a - b, p1y = py - b - a;
        const double p2x = 2.0 * px - p0x, p2y = 2.0 * py - p0y;
        const double p3x = 2.0 * px - p1x, p3y = 2.0 * py - p1y;
        // Centre, size and angle are derived again from corners cut to whole pixels, so they
        // differ slightly from the values above. With px = 100.7, side = 51 and theta 0, the x
        // values 75.2 and 126.2 become 75 and 126, and the centre 100.5.
        const double q0x = std::trunc(p0x), q0y = std::trunc(p0y);
        const double q1x = std::trunc(p1x), q1y = std::trunc(p1y);
        const double q2x = std::trunc(p2x), q2y = std::trunc(p2y);
        const double q3x = std::trunc(p3x), q3y = std::trunc(p3y);

        Rotated palm;
        palm.centreX = (q0x + q1x + q2x + q3x) * 0.25;
        palm.centreY = (q0y + q1y + q2y + q3y) * 0.25;
        palm.width = std::hypot(q3x - q0x, q3y - q0y);
        palm.height = std::hypot(q0x - q1x, q0y - q1y);
        // Direction of the edge from corner 0 to corner 3, which is the bottom edge at theta 0, so
        // the result follows theta.
        palm.angle = std::atan2(q3y - q0y, q3x - q0x) * 180.0 / Pi;
        palm.score = scores[i];
        palms.push_back(palm);
    }

    std::vector<std::array<double, 4>> axisBoxes;
    std::vector<float> palmScores;
    axisBoxes.reserve(palms.size());
    palmScores.reserve(palms.size());
    for(const Rotated& palm : palms) {
        // Suppression sees upright boxes given as left, top, width and height; the rotation plays
        // no part in the overlap.
        axisBoxes.push_back({palm.centreX - palm.width / 2.0, palm.centreY - palm.height / 2.0, palm.width, palm.height});
        palmScores.push_back(palm.score);
    }
    const auto kept = DetectionUtils::nmsBoxes(axisBoxes, palmScores, confidenceThreshold, iouThreshold, maxDetections, 1.0f);

    PalmDetections result;
    result.boxes.reserve(kept.size());
    result.scores.reserve(kept.size());
    result.angles.reserve(kept.size());
    const auto scaleF = static_cast<float>(scale);
    for(std::int32_t index : kept) {
        // The kept indexes refer to `palms`, which shares its order with axisBoxes. They are not
        // anchor indexes, as candidates of negative size were skipped.
        const Rotated& palm = palms[static_cast<std::size_t>(index)];
        result.boxes.push_back({clampUnit(static_cast<float>(palm.centreX) / scaleF),
                                clampUnit(static_cast<float>(palm.centreY) / scaleF),
                                clampUnit(static_cast<float>(palm.width) / scaleF),
                                clampUnit(static_cast<float>(palm.height) / scaleF)});
        result.scores.push_back(palm.score);
        // 44.5 becomes 44 and 45.5 becomes 46 in the default rounding mode.
        result.angles.push_back(static_cast<float>(std::nearbyint(palm.angle)));  // ties to even
    }
    return result;
}

}  // namespace utilities
}  // namespace beta
}  // namespace zel
