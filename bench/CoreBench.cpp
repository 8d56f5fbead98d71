// Minimum-area rectangles: ours (plain vectors, no cv::Mat) against cv::minAreaRect on the same points.
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "zelvio/utility/OuterRotatedRect.hpp"

namespace {

// Point sets like the ones the image code bounds: corners of transformed rectangles and small
// clouds of a few dozen points.
struct PointSets {
    // Entry i here and entry i of baseline hold the same coordinates in the same order, so both
    // benchmarks solve identical problems.
    std::vector<std::vector<std::array<float, 2>>> ours;
    std::vector<std::vector<cv::Point2f>> baseline;
};

// Built once, on the first call, and then shared by reference; the fixed seed repeats the same
// points from run to run with a given standard library.
const PointSets& pointSets() {
    static const PointSets sets = [] {
        PointSets s;
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> coordinate(0.0f, 1920.0f);
        for(int i = 0; i < 256; ++i) {
            // Even sets get 4 points and odd ones 48, so one pass covers 128 of each, 6656 points
            // in all.
            const int count = i % 2 == 0 ? 4 : 48;
            std::vector<std::array<float, 2>> points;
            std::vector<cv::Point2f> cvPoints;
            for(int k = 0; k < count; ++k) {
                // Drawn once and stored twice; separate draws would give the two sides different
                // points.
                const float x = coordinate(rng), y = coordinate(rng);
                points.push_back({x, y});
                cvPoints.emplace_back(x, y);
            }
            s.ours.push_back(std::move(points));
            s.baseline.push_back(std::move(cvPoints));
        }
        return s;
    }();
    return sets;
}

void outerRotatedRectOurs(benchmark::State& state) {
    // Fetched before the timed loop so that generating the points is not measured.
    const auto& sets = pointSets();
    for(auto _ : state) {
        for(const auto& points : sets.ours) benchmark::DoNotOptimize(zel::utility::getOuterRotatedRect(points));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sets.ours.size()));
}

void outerRotatedRectBaseline(benchmark::State& state) {
    const auto& sets = pointSets();
    for(auto _ : state) {
        for(const auto& points : sets.baseline) benchmark::DoNotOptimize(cv::minAreaRect(points));
    }
    // Items are rectangles, 256 per iteration, counted as in the other benchmark so the rates
    // compare directly.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sets.baseline.size()));
}

}  // namespace

BENCHMARK(outerRotatedRectOurs)->Name("geometry.outer_rotated_rect/ours");
BENCHMARK(outerRotatedRectBaseline)->Name("geometry.outer_rotated_rect/baseline");
