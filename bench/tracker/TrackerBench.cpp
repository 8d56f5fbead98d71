// The tracker engine's hot paths, each against a baseline on the same input: the dense assignment against
// dlib's max_cost_assignment, a box filter step against cv::KalmanFilter, and a full round of 100 tracks
// and 100 detections against the same round's work done with cv::KalmanFilter and plain loops.
#include <algorithm>
#include <array>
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

// Pairs of benchmarks take their input from common helpers, so that both sides of a pair do
// comparable work. randomCost feeds both assignment solvers, boxFilter supplies the Kalman model
// to the single-step pair and to the plain round, and grid produces the detections for both
// rounds. State carries over between iterations in the filter and round benchmarks: each iteration
// continues the motion of the one before. The rounds also check at the end that all 100 objects
// are still followed, since a side that lost some would have less to do.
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
    // Fetched before the loop, so that building the matrix on first use is not timed.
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
        // The largest sum of negated costs is the smallest sum of costs. Six decimals survive the
        // scaling: 0.25 becomes -250000. The conversion stays outside the timed loop, which leaves
        // only the solver to measure.
        for(int j = 0; j < Side; ++j) scaled(i, j) = -static_cast<long>(cost[i][j] * 1e6f);
    }
    for(auto _ : state) benchmark::DoNotOptimize(dlib::max_cost_assignment(scaled));
}

using KalmanFilterNew = zel::impl::OCSTracker::State::KalmanFilterNew;

// Takes the filter from a real box tracker, so the baselines run on the tracker's own matrices. It
// is returned by value because the tracker is local to this function.
KalmanFilterNew boxFilter() {
    zel::impl::DetectionBox box;
    box << 100, 100, 160, 180, 1;
    const zel::impl::OCSTracker::State::KalmanBoxTracker tracker(box, 0, zel::Point3f(), 1);
    return *tracker.box_filter;
}

// Copies element by element because Eigen stores a MatrixXf by columns and cv::Mat stores by rows;
// a raw memory copy would transpose the matrices.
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
        // The measurement is centre x, centre y, area and width / height. boxFilter's 60 x 80 box
        // at (100, 100) gives 130, 140, 4800 and 0.75, so only x changes from step to step.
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
    // The starting covariance and state go into the Post members because predict reads those and
    // overwrites the Pre ones.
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
        // Object 37 in frame 5 sits at x = 100 * 7 + 5 = 705, y = 300. Boxes of 60 on a spacing of
        // 100 leave gaps of 40, so objects in the same frame never overlap.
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
    // Frame 0 goes to init and again to the first update. The loop leaves frame at 5, the first
    // timed round here as in roundBaseline.
    for(; frame < 5; ++frame) tracker.update(frameAt(frame), grid(frame), points);
    for(auto _ : state) {
        // Building the detections and the frame is paused out of the timing; only update is
        // measured.
        state.PauseTiming();
        const auto detections = grid(frame);
        const zel::ImgFrame image = frameAt(frame);
        ++frame;
        state.ResumeTiming();
        tracker.update(image, detections, points);
    }
    if(tracker.getTracklets().size() != 100) state.SkipWithError("the round lost objects");
}

// A round's work done with plain tools: each of the 100 tracks is a cv::KalmanFilter on the same
// model as the tracker's box filter, predicted once per round; the cost matrix (IoU plus the
// velocity-direction term, cost = -score) between the round's detections and the predicted boxes is
// computed in plain loops; the same assignment solves it; each match whose IoU passes corrects its
// filter with the detection and moves the track's last observation and direction of motion on.
struct PlainTrack {
    cv::KalmanFilter filter;
    float previous[4];  // last observed box, x1 y1 x2 y2
    // The starting direction is a unit vector pointing right, the way the grid moves.
    float velocityY = 0.0f;
    float velocityX = 1.0f;
};

void roundBaseline(benchmark::State& state) {
    const KalmanFilterNew model = boxFilter();
    std::vector<PlainTrack> tracks(100);
    int frame = 5;
    for(std::size_t i = 0; i < tracks.size(); ++i) {
        // Seeds the tracks from frame 4, one frame before the first timed round.
        const auto detections = grid(frame - 1);
        const zel::Rect& box = detections[i].box;
        PlainTrack& track = tracks[i];
        // init must come before the assignments below, as it resets the filter's matrices.
        track.filter.init(7, 4, 0, CV_32F);
        track.filter.transitionMatrix = toMat(model.F);
        track.filter.measurementMatrix = toMat(model.H);
        track.filter.processNoiseCov = toMat(model.Q);
        track.filter.measurementNoiseCov = toMat(model.R);
        // Each track needs its own toMat result: copies of a cv::Mat share their data, and correct
        // rewrites this covariance.
        track.filter.errorCovPost = toMat(model.P);
        const float w = box.width, h = box.height;
        // Object 0 at frame 4 has its corner at (4, 0), so its state starts as 34, 30, 3600, 1,
        // then 1, 0, 0. The fifth value matches the grid's one pixel per frame.
        track.filter.statePost = (cv::Mat_<float>(7, 1) << box.x + w / 2, box.y + h / 2, w * h, w / h, 1, 0, 0);
        const float previous[4] = {box.x, box.y, box.x + w, box.y + h};
        std::copy(previous, previous + 4, track.previous);
    }
    constexpr std::size_t N = 100;
    std::vector<std::vector<float>> cost(N, std::vector<float>(N));
    std::vector<std::array<float, 4>> predicted(N), detected(N);
    std::vector<int> rows, columns;
    std::size_t matched = 0;
    for(auto _ : state) {
        state.PauseTiming();
        const auto detections = grid(frame);
        ++frame;
        state.ResumeTiming();
        for(std::size_t t = 0; t < N; ++t) {
            const cv::Mat& x = tracks[t].filter.predict();
            // Recovers the sides from area and ratio: sqrt(w * h * w / h) = w, then area / w = h.
            // An area of 3600 with ratio 1 gives 60 by 60.
            const float w = std::sqrt(x.at<float>(2) * x.at<float>(3));
            const float h = x.at<float>(2) / w;
            predicted[t] = {x.at<float>(0) - w / 2, x.at<float>(1) - h / 2, x.at<float>(0) + w / 2, x.at<float>(1) + h / 2};
        }
        for(std::size_t d = 0; d < N; ++d) {
            const zel::Rect& box = detections[d].box;
            detected[d] = {box.x, box.y, box.x + box.width, box.y + box.height};
        }
        for(std::size_t d = 0; d < N; ++d) {
            const auto& a = detected[d];
            const float areaA = (a[2] - a[0]) * (a[3] - a[1]);
            const float centreX = (a[0] + a[2]) * 0.5f, centreY = (a[1] + a[3]) * 0.5f;
            for(std::size_t t = 0; t < N; ++t) {
                const auto& b = predicted[t];
                // Without the clamp at zero, boxes apart on both axes would multiply two negative
                // overlaps into a positive intersection.
                const float w = std::max(0.0f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
                const float h = std::max(0.0f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
                const float intersection = w * h;
                const float iou = intersection / (areaA + (b[2] - b[0]) * (b[3] - b[1]) - intersection);
                const PlainTrack& track = tracks[t];
                // Direction is taken from the track's last observed centre, not from its predicted
                // box.
                const float dx = centreX - (track.previous[0] + track.previous[2]) * 0.5f;
                const float dy = centreY - (track.previous[1] + track.previous[3]) * 0.5f;
                // The small constant avoids 0 / 0 when the detection has not moved; the cosine is
                // then 0 and the direction term practically vanishes.
                const float norm = std::sqrt(dx * dx + dy * dy) + 1e-6f;
                // Rounding can push the cosine just past 1, where acos returns NaN, hence the
                // clamp.
                const float cosine = std::max(std::min(track.velocityY * (dy / norm) + track.velocityX * (dx / norm), 1.0f), -1.0f);
                // Maps the angle to 0.5 for the same direction, 0 for a right angle and -0.5 for
                // the opposite one. At confidence 0.9 a fully aligned pair therefore adds 0.5 *
                // 0.3941737 * 0.9, about 0.177, to its IoU.
                const float diff = (1.5707963f - std::abs(std::acos(cosine))) / 3.1415926f;
                cost[d][t] = -(iou + diff * 0.3941737f * detections[d].detection.confidence);
            }
        }
        zel::impl::execLapjv(cost, rows, columns, true, 0.01f, true);
        // Reset every round, so the check after the loop judges the last round alone.
        matched = 0;
        for(std::size_t d = 0; d < N; ++d) {
            const int t = rows[d];
            // A negative index means no track and must be ruled out before it is used as a
            // subscript. The 0.3 limit applies to the whole score, direction term included.
            if(t < 0 || -cost[d][static_cast<std::size_t>(t)] < 0.3f) continue;
            PlainTrack& track = tracks[static_cast<std::size_t>(t)];
            const auto& a = detected[d];
            const float w = a[2] - a[0], h = a[3] - a[1];
            const cv::Mat z = (cv::Mat_<float>(4, 1) << a[0] + w / 2, a[1] + h / 2, w * h, w / h);
            track.filter.correct(z);
            // Centre displacement since the last observation, so it must be computed before
            // previous is overwritten below. From x 4..64 to 5..65 it is (70 - 68) * 0.5 = 1.
            const float dx = (a[0] + a[2] - track.previous[0] - track.previous[2]) * 0.5f;
            const float dy = (a[1] + a[3] - track.previous[1] - track.previous[3]) * 0.5f;
            const float norm = std::sqrt(dx * dx + dy * dy) + 1e-6f;
            track.velocityY = dy / norm;
            track.velocityX = dx / norm;
            std::copy(a.begin(), a.end(), track.previous);
            ++matched;
        }
        benchmark::DoNotOptimize(tracks.data());
    }
    if(matched != N) state.SkipWithError("the plain round lost objects");
}

}  // namespace

// The two sides of a pair share their name up to the slash. The sizes in the names are plain text,
// so a change to Side or to the object count has to be repeated here.
BENCHMARK(lapjvOurs)->Name("lapjv.200/ours");
BENCHMARK(lapjvBaseline)->Name("lapjv.200/baseline");
BENCHMARK(kalmanOurs)->Name("kalman.step/ours");
BENCHMARK(kalmanBaseline)->Name("kalman.step/baseline");
BENCHMARK(roundOurs)->Name("tracker.round.100/ours");
BENCHMARK(roundBaseline)->Name("tracker.round.100/baseline");
