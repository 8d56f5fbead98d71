// calib.imagedata.1280x800: turning a 1280 x 800 grey image into the engine's image record against
// copying its bytes with memcpy (target ratio at most 1.3).
// calib.refine: the engine's search on 800 synthetic matches of a pair whose reported rotation is
// 0.4 degrees off, against essential-matrix estimation with pose recovery on the same matches; both
// report their rotation error in degrees as the counter rotation_error_deg (ours must be lower).
#include <cstring>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include "dyncalib/StereoScene.hpp"
#include "pipeline/node/host/dyncalib/TuvoUtils.hpp"
#include "tuvo/StereoEngine.hpp"
#include "tuvo/StereoGeometry.hpp"

namespace {

// Built on the first call and kept for the process, so both image benchmarks read the same pixels
// and neither times the random fill, as they fetch it before their loops. cv::randu excludes its
// upper bound, so values run from 0 to 254.
const cv::Mat& greyImage() {
    static const cv::Mat image = [] {
        cv::Mat m(800, 1280, CV_8UC1);
        cv::randu(m, 0, 255);
        return m;
    }();
    return image;
}

void imageDataOurs(benchmark::State& state) {
    const auto& image = greyImage();
    for(auto _ : state) {
        auto data = zel::node::TuvoUtils::cvMatToImageData(image);
        benchmark::DoNotOptimize(data.data.data());
    }
}

void imageDataBaseline(benchmark::State& state) {
    const auto& image = greyImage();
    for(auto _ : state) {
        // total() counts elements, which equals bytes only because the image is single-channel
        // 8-bit: 1280 * 800 = 1024000. The vector is allocated inside the loop, so the baseline
        // pays for a new buffer per image as well as the copy.
        std::vector<std::uint8_t> bytes(image.total());
        std::memcpy(bytes.data(), image.data, bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
}

zel::test::StereoTruth truth() {
    zel::test::StereoTruth t;
    t.rotation = zel::test::rotationAbout(0.3, {0.2, 1.0, -0.4});
    return t;
}

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count; the static keeps the matches identical across those calls and between the two refine
// benchmarks.
const zel::test::SyntheticMatches& matches() {
    static const auto m = zel::test::makeMatches(truth(), 800, 0.3, 11);
    return m;
}

// cv::Rodrigues turns the matrix into a rotation vector (axis times angle in radians), and k is
// flattened row by row.
tuvo::CalibrationPtr handleFor(const cv::Matx33d& rotation, const cv::Vec3d& translation, const cv::Matx33d& k) {
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    return std::make_shared<const tuvo::CameraCalibrationHandle>(std::array<double, 3>{rvec[0], rvec[1], rvec[2]},
                                                                 std::array<double, 3>{translation[0], translation[1], translation[2]},
                                                                 std::array<double, 9>{k(0, 0), k(0, 1), k(0, 2), k(1, 0), k(1, 1), k(1, 2), k(2, 0), k(2, 1), k(2, 2)},
                                                                 tuvo::PerspectiveDistortion{});
}

void refineOurs(benchmark::State& state) {
    const auto t = truth();
    const auto& m = matches();
    tuvo::StereoEngine engine;
    auto device = std::make_shared<tuvo::Device>(1);
    auto left = std::make_shared<const tuvo::CameraSensorHandle>(2, device);
    auto right = std::make_shared<const tuvo::CameraSensorHandle>(3, device);
    engine.addSensor(left, handleFor(cv::Matx33d::eye(), {0, 0, 0}, t.intrinsics), {1280, 800});
    // Only the reported pose is turned by the extra 0.4 degrees; the matches still follow
    // t.rotation. Returned unchanged, this pose would score (R0.4 * R) * R^T = R0.4, an error of
    // 0.4 degrees.
    engine.addSensor(right, handleFor(zel::test::rotationAbout(0.4, {1, 0, 0}) * t.rotation, t.translation, t.intrinsics), {1280, 800});
    engine.addMatches(left, right, m.leftNormalised, m.rightNormalised, m.leftPixels, m.rightPixels);
    double error = 0.0;
    for(auto _ : state) {
        const auto result = engine.findNewCalibration({left, right}, tuvo::PerformanceMode::DEFAULT, false, {}, false);
        const auto l = tuvo::viewOf(*result.calibrations.at(0));
        const auto r = tuvo::viewOf(*result.calibrations.at(1));
        // With the results in the order left, right, r * l^T is the rotation between the cameras,
        // so a turn common to both cancels out. The counter keeps the last iteration's value.
        error = tuvo::geometry::angleBetweenDegrees(r.rotation * l.rotation.t(), t.rotation);
    }
    state.counters["rotation_error_deg"] = error;
}

void refineBaseline(benchmark::State& state) {
    const auto t = truth();
    const auto& m = matches();
    double error = 0.0;
    for(auto _ : state) {
        cv::Mat mask, r, translation;
        const cv::Mat e = cv::findEssentialMat(m.leftPixels, m.rightPixels, t.intrinsics, cv::RANSAC, 0.999, 1.0, mask);
        // The mask carries the RANSAC inliers into the pose recovery. Translation comes back
        // without scale, so only rotation is compared.
        cv::recoverPose(e, m.leftPixels, m.rightPixels, t.intrinsics, r, translation, mask);
        error = tuvo::geometry::angleBetweenDegrees(cv::Matx33d(r), t.rotation);
    }
    state.counters["rotation_error_deg"] = error;
}

}  // namespace

BENCHMARK(imageDataOurs)->Name("calib.imagedata.1280x800/ours");
BENCHMARK(imageDataBaseline)->Name("calib.imagedata.1280x800/baseline");
BENCHMARK(refineOurs)->Name("calib.refine/ours");
BENCHMARK(refineBaseline)->Name("calib.refine/baseline");
