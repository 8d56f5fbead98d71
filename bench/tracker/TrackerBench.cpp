// The tracker engine's hot paths, each against a baseline on the same input: the dense assignment against
// dlib's max_cost_assignment, a box filter step against cv::KalmanFilter, and a full round of 100 tracks
// and 100 detections against the assignment of its (D + T) squared matrix alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <benchmark/benchmark.h>
#include <dlib/optimization/max_cost_assignment.h>
#include <opencv2/video/tracking.hpp>

#include "pipeline/node/host/tracker/Association.hpp"
#include "pipeline/node/host/tracker/KalmanBoxTracker.hpp"
#include "pipeline/node/host/tracker/Lapjv.hpp"
#include "pipeline/node/host/tracker/OCSTracker.hpp"

namespace {

constexpr int Side = 200;

const std::vector<std::vector<float>>& randomCost() {
    static const std::vector<std::vector<float>> cost = [] {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        std::vector<std::vector<float>> m(Side, std::vector<float>(Side));
        for(auto& row : m) {
            for(float& v : row) v = value(rng);
        }
        return m;
    }();
    return cost;
}

void lapjvOurs(benchmark::State& state) {
    const auto& cost = randomCost();
    std::vector<int> rows, columns;
    for(auto _ : state) {
        benchmark::DoNotOptimize(zel::impl::execLapjv(cost, rows, columns, false, std::numeric_limits<float>::max(), true));
    }
}

void lapjvBaseline(benchmark::State& state) {
    // The same matrix, costs scaled to integers and negated: dlib maximises.
    const auto& cost = randomCost();
    dlib::matrix<long> scaled(Side, Side);
    for(int i = 0; i < Side; ++i) {
        for(int j = 0; j < Side; ++j) scaled(i, j) = -static_cast<long>(cost[i][j] * 1e6f);
    }
    for(auto _ : state) benchmark::DoNotOptimize(dlib::max_cost_assignment(scaled));
}

using KalmanFilterNew = zel::impl::OCSTracker::State::KalmanFilterNew;

KalmanFilterNew boxFilter() {
    zel::impl::DetectionBox box;
    box << 100, 100, 160, 180, 1;
    const zel::impl::OCSTracker::State::KalmanBoxTracker tracker(box, 0, zel::Point3f(), 1);
    return *tracker.box_filter;
}

cv::Mat toMat(const Eigen::MatrixXf& m) {
    cv::Mat out(static_cast<int>(m.rows()), static_cast<int>(m.cols()), CV_32F);
    for(int i = 0; i < out.rows; ++i) {
        for(int j = 0; j < out.cols; ++j) out.at<float>(i, j) = m(i, j);
    }
    return out;
}

void kalmanOurs(benchmark::State& state) {
    KalmanFilterNew filter = boxFilter();
    Eigen::VectorXf z(4);
    float x = 130.0f;
    for(auto _ : state) {
        x += 1.0f;
        z << x, 140.0f, 4800.0f, 0.75f;
        filter.predict();
        filter.update(z);
        benchmark::DoNotOptimize(filter.x.data());
    }
}

void kalmanBaseline(benchmark::State& state) {
    const KalmanFilterNew model = boxFilter();
    cv::KalmanFilter filter(7, 4, 0, CV_32F);
    filter.transitionMatrix = toMat(model.F);
    filter.measurementMatrix = toMat(model.H);
    filter.processNoiseCov = toMat(model.Q);
    filter.measurementNoiseCov = toMat(model.R);
    filter.errorCovPost = toMat(model.P);
    filter.statePost = toMat(model.x);
    cv::Mat z(4, 1, CV_32F);
    float x = 130.0f;
    for(auto _ : state) {
        x += 1.0f;
        z.at<float>(0) = x;
        z.at<float>(1) = 140.0f;
        z.at<float>(2) = 4800.0f;
        z.at<float>(3) = 0.75f;
        filter.predict();
        benchmark::DoNotOptimize(filter.correct(z).data);
    }
}

// 100 objects on a 10 x 10 grid, all moving one pixel right per frame.
std::vector<zel::impl::TrackerDetection> grid(int frame) {
    std::vector<zel::impl::TrackerDetection> detections;
    for(int i = 0; i < 100; ++i) {
        zel::impl::TrackerDetection d;
        d.detection.label = 1;
        d.detection.confidence = 0.9f;
        d.box = zel::Rect(static_cast<float>(100 * (i % 10) + frame), static_cast<float>(100 * (i / 10)), 60.0f, 60.0f, false);
        detections.push_back(d);
    }
    return detections;
}

zel::ImgFrame frameAt(int frame) {
    zel::ImgFrame f;
    f.setTimestamp(zel::ImgFrame::SteadyTimePoint(std::chrono::milliseconds(33) * frame));
    return f;
}

void roundOurs(benchmark::State& state) {
    zel::ObjectTrackerProperties properties;
    properties.maxObjectsToTrack = 1000;
    zel::impl::OCSTracker tracker(properties);
    const std::vector<zel::Point3f> points(100);
    int frame = 0;
    tracker.init(frameAt(frame), grid(frame), points);
    for(; frame < 5; ++frame) tracker.update(frameAt(frame), grid(frame), points);
    for(auto _ : state) {
        state.PauseTiming();
        const auto detections = grid(frame);
        const zel::ImgFrame image = frameAt(frame);
        ++frame;
        state.ResumeTiming();
        tracker.update(image, detections, points);
    }
    if(tracker.getTracklets().size() != 100) state.SkipWithError("the round lost objects");
}

void roundBaseline(benchmark::State& state) {
    // The matrix the round's first matching solves in the steady state of roundOurs: every tracker predicts
    // its object one pixel further right, its earlier observation is one pixel behind, and it moves right.
    // Score = IoU plus the velocity-direction term; cost = -score.
    Eigen::MatrixXf detections(100, 7), tracks(100, 5), previous(100, 5), velocities(100, 2);
    for(int i = 0; i < 100; ++i) {
        const float x = static_cast<float>(100 * (i % 10)), y = static_cast<float>(100 * (i / 10));
        detections.row(i) << x + 1, y, x + 61, y + 60, 0.9f, 1, static_cast<float>(i);
        tracks.row(i) << x + 1, y, x + 61, y + 60, 0;
        previous.row(i) << x, y, x + 60, y + 60, 0.9f;
        velocities.row(i) << 0, 1;
    }
    const Eigen::MatrixXf iou = zel::impl::iou_batch(detections, tracks);
    const auto [horizontal, vertical] = zel::impl::speed_direction_batch(detections, previous);
    std::vector<std::vector<float>> cost(100, std::vector<float>(100));
    for(int d = 0; d < 100; ++d) {
        for(int t = 0; t < 100; ++t) {
            const float cosine = std::max(std::min(velocities(t, 0) * vertical(t, d) + velocities(t, 1) * horizontal(t, d), 1.0f), -1.0f);
            const float diff = (1.5707963f - std::abs(std::acos(cosine))) / 3.1415926f;
            cost[d][t] = -(iou(d, t) + diff * 0.3941737f * 0.9f);
        }
    }
    std::vector<int> rows, columns;
    for(auto _ : state) benchmark::DoNotOptimize(zel::impl::execLapjv(cost, rows, columns, true, 0.01f, true));
}

}  // namespace

BENCHMARK(lapjvOurs)->Name("lapjv.200/ours");
BENCHMARK(lapjvBaseline)->Name("lapjv.200/baseline");
BENCHMARK(kalmanOurs)->Name("kalman.step/ours");
BENCHMARK(kalmanBaseline)->Name("kalman.step/baseline");
BENCHMARK(roundOurs)->Name("tracker.round.100/ours");
BENCHMARK(roundBaseline)->Name("tracker.round.100/baseline");
