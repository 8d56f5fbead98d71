// Host image engines on 1280 x 800 frames, each against a named OpenCV baseline run in the same
// process: filters.median against cv::medianBlur with a 5x5 kernel; filters.speckle against
// cv::filterSpeckles with the same region size and difference; filters.spatial (the edge-preserving
// recursive filter along rows and columns) against OpenCV's domain transform in its recursive form
// (cv::ximgproc::dtFilter, DTF_RF) guided by the same frame with one iteration; filters.temporal
// (a running average that resets where the value jumps) against cv::accumulateWeighted under the
// mask of pixels that moved less than the threshold, the jumps taken as they are. Not a comparison,
// filters.chain: the four filters in turn on one frame, against the 33 ms of a frame at 30 fps.
// tof.confidence against the same confidence in cv::sqrt/cv::divide form; rectify.pair (both images
// of a pair through the rectifier, as the node and the device run it) against cv::remap with the
// same maps in fixed point;
// pano.compose (the fixed compositor) against cv::Stitcher::composePanorama with the same cameras.
#include <cstring>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "pipeline/node/host/filters/DepthFilters.hpp"
#include "pipeline/node/host/rectify/StereoRectification.hpp"
#include "pipeline/node/host/stitching/FixedPanoramaCompositor.hpp"
#include "pipeline/node/host/stitching/PanoramaTools.hpp"

namespace {

constexpr int Width = 1280;
constexpr int Height = 800;

// A new generator with the same seed starts in each call, so every call gives the same picture and
// a filter and its baseline work on equal input.
cv::Mat depthPicture() {
    cv::Mat depth(Height, Width, CV_16UC1);
    cv::RNG rng(1);
    for(int y = 0; y < Height; ++y) {
        for(int x = 0; x < Width; ++x) {
            // The ramp runs from 800 to 2299 and the noise adds -5 to 4, since uniform leaves out
            // its upper bound. On row 0, column 499 gives 2297 and column 500 wraps back to 800,
            // so the picture has sharp edges as well as slopes.
            const int value = 800 + (x * 3 + y * 2) % 1500 + rng.uniform(-5, 5);
            // Draws run from 0 to 99, so about 8 pixels in 100 become 0.
            depth.at<std::uint16_t>(y, x) = rng.uniform(0, 100) < 8 ? 0 : static_cast<std::uint16_t>(value);
        }
    }
    return depth;
}

// Copies the picture in one block, so it must be continuous, 16-bit and exactly Width x Height:
// 1280 x 800 x 2 = 2,048,000 bytes, with no padding between rows.
std::shared_ptr<zel::ImgFrame> raw16(const cv::Mat& picture) {
    auto frame = std::make_shared<zel::ImgFrame>();
    std::vector<std::uint8_t> bytes(picture.total() * 2);
    std::memcpy(bytes.data(), picture.data, bytes.size());
    frame->setData(std::move(bytes));
    frame->setType(zel::ImgFrame::Type::RAW16).setSize(Width, Height).setStride(Width * 2);
    return frame;
}

void perPixel(benchmark::State& state) {
    // The library multiplies the pixel count by the iterations, divides by the elapsed time and
    // inverts the rate, which leaves the time per pixel: 4 ms for a frame of 1,024,000 pixels
    // comes to about 3.9 ns.
    state.counters["ns_per_pixel"] = benchmark::Counter(static_cast<double>(Width) * Height, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void runFilter(benchmark::State& state, const zel::filters::FilterParams& params) {
    const cv::Mat depth = depthPicture();
    // One filter serves all iterations, so one that keeps a history carries it from frame to
    // frame.
    auto filter = zel::impl::makeDepthFilter(params);
    auto frame = raw16(depth);
    for(auto _ : state) {
        state.PauseTiming();
        // The filter works on the frame it is given, so each pass gets a new one; otherwise the
        // second pass would filter the result of the first. The copy is made while the clock is
        // stopped.
        frame = raw16(depth);
        state.ResumeTiming();
        filter->process(frame);
        benchmark::DoNotOptimize(frame->getData().data());
    }
    perPixel(state);
}

void medianBaseline(benchmark::State& state) {
    const cv::Mat depth = depthPicture();
    cv::Mat out;
    for(auto _ : state) {
        // medianBlur leaves its source untouched, so no copy per pass is needed, and out is
        // allocated on the first pass and reused. For 16-bit images it accepts only apertures of 3
        // and 5.
        cv::medianBlur(depth, out, 5);
        benchmark::DoNotOptimize(out.data);
    }
    perPixel(state);
}

namespace params = zel::filters::params;

void medianOurs(benchmark::State& state) {
    runFilter(state, params::MedianFilter::KERNEL_5X5);
}
void spatialOurs(benchmark::State& state) {
    // The 2, 20 and 1 return in the dtFilter call of spatialBaseline and the whole set returns in
    // chain, so a change here has to be made there too.
    runFilter(state, params::SpatialFilter{true, 2, 0.5f, 20, 1});
}
void speckleOurs(benchmark::State& state) {
    runFilter(state, params::SpeckleFilter{true, 50, 2});
}
void temporalOurs(benchmark::State& state) {
    // 0.4 and 20 are also the weight and the jump threshold in temporalBaseline; the two runs are
    // comparable only while they agree.
    runFilter(state, params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::VALID_2_OF_LAST_4, 0.4f, 20});
}

// Each baseline works on a fresh copy of the frame, as the filters do.
void speckleBaseline(benchmark::State& state) {
    const cv::Mat depth = depthPicture();
    cv::Mat work;
    for(auto _ : state) {
        state.PauseTiming();
        // filterSpeckles overwrites its input, so without this copy later passes would find the
        // small regions already gone.
        depth.copyTo(work);
        state.ResumeTiming();
        // OpenCV's speckle filter reads 16-bit depth as signed, as ours does.
        cv::Mat signedView(work.rows, work.cols, CV_16SC1, work.data, work.step);
        // Regions of at most 50 pixels become 0. Neighbours join a region when they differ by at
        // most 2: 870 and 872 join directly, 870 and 873 do not. signedView shares the buffer of
        // work, so the result lands in work, and depths up to 2303 read the same signed as
        // unsigned.
        cv::filterSpeckles(signedView, 0, 50, 2);
        benchmark::DoNotOptimize(work.data);
    }
    perPixel(state);
}

void spatialBaseline(benchmark::State& state) {
    const cv::Mat depth = depthPicture();
    cv::Mat work, filtered;
    for(auto _ : state) {
        state.PauseTiming();
        depth.copyTo(work);
        state.ResumeTiming();
        cv::Mat values;
        // The conversions to float and back are timed on purpose of like for like: the frame
        // enters and leaves as 16-bit depth, as it does in the filter.
        work.convertTo(values, CV_32F);
        cv::ximgproc::dtFilter(values, values, filtered, 2.0, 20.0, cv::ximgproc::DTF_RF, 1);
        filtered.convertTo(work, CV_16U);
        benchmark::DoNotOptimize(work.data);
    }
    perPixel(state);
}

void temporalBaseline(benchmark::State& state) {
    const cv::Mat depth = depthPicture();
    cv::Mat work, values, history, moved, still;
    // The history starts as the frame itself and each pass brings the same frame, so the
    // differences stay near 0 and the pixels take the averaging path. The copy under the inverted
    // mask still runs and is timed.
    depth.convertTo(history, CV_32F);
    for(auto _ : state) {
        state.PauseTiming();
        depth.copyTo(work);
        state.ResumeTiming();
        work.convertTo(values, CV_32F);
        cv::absdiff(values, history, moved);
        // The comparison is strict: against a history of 1000, a value of 1019 is still and 1020
        // is a jump. The mask has to be taken before the history changes below.
        cv::compare(moved, 20.0, still, cv::CMP_LT);
        // Where still is set, history becomes 0.6 x history + 0.4 x value: 1000 and 1010 give
        // 1004.
        cv::accumulateWeighted(values, history, 0.4, still);
        // Jumped pixels drop their past and take the new value whole: 1000 followed by 1020
        // becomes 1020, not 1008.
        values.copyTo(history, ~still);
        history.convertTo(work, CV_16U);
        benchmark::DoNotOptimize(work.data);
    }
    perPixel(state);
}

// The node's whole chain per frame (the filtered copy included), each filter with the settings above.
void chain(benchmark::State& state) {
    zel::impl::DepthFilterChain filters({params::MedianFilter::KERNEL_5X5,
                                         params::SpatialFilter{true, 2, 0.5f, 20, 1},
                                         params::SpeckleFilter{true, 50, 2},
                                         params::TemporalFilter{true, params::TemporalFilter::PersistencyMode::VALID_2_OF_LAST_4, 0.4f, 20}});
    // One input frame serves all passes, because the chain filters a copy of its own; that copy is
    // part of the measured time, so nothing is paused here.
    const auto frame = raw16(depthPicture());
    for(auto _ : state) benchmark::DoNotOptimize(filters.run(frame));
    perPixel(state);
}

BENCHMARK(medianOurs)->Name("filters.median/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(medianBaseline)->Name("filters.median/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(spatialOurs)->Name("filters.spatial/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(spatialBaseline)->Name("filters.spatial/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(speckleOurs)->Name("filters.speckle/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(speckleBaseline)->Name("filters.speckle/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(temporalOurs)->Name("filters.temporal/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(temporalBaseline)->Name("filters.temporal/baseline")->Unit(benchmark::kMillisecond);
// Wall time, because the result is held against a frame period.
BENCHMARK(chain)->Name("filters.chain")->Unit(benchmark::kMillisecond)->UseRealTime();

void confidenceOurs(benchmark::State& state) {
    const auto depth = raw16(depthPicture());
    // Amplitude is a third of the depth at the same pixel, so confidence grows with the square
    // root of depth and meets the threshold at 1800: 600 / sqrt(900) x 100 = 2000. Depths run from
    // 795 to 2303, so both outcomes occur.
    cv::Mat amplitudePicture = depthPicture() / 3;
    const auto amplitude = raw16(amplitudePicture);
    // Both output frames are made before the loop, so creating them is not timed.
    auto filtered = raw16(cv::Mat::zeros(Height, Width, CV_16UC1));
    auto confidence = raw16(cv::Mat::zeros(Height, Width, CV_16UC1));
    for(auto _ : state) benchmark::DoNotOptimize(zel::impl::applyDepthConfidence(*depth, *amplitude, *filtered, *confidence, 2000.0f));
    perPixel(state);
}

// The same confidence as whole-image OpenCV operations: c = a / sqrt(d / 2) x 100, thresholded.
void confidenceBaseline(benchmark::State& state) {
    cv::Mat d;
    cv::Mat a;
    // The inputs become float before the loop, so only the confidence arithmetic and the
    // conversion of its results are timed.
    depthPicture().convertTo(d, CV_32F);
    cv::Mat(depthPicture() / 3).convertTo(a, CV_32F);
    cv::Mat root;
    cv::Mat c;
    cv::Mat filtered;
    cv::Mat levels;
    for(auto _ : state) {
        cv::sqrt(d * 0.5, root);
        cv::divide(a, root, c, 100.0);
        c.convertTo(levels, CV_16U);
        d.convertTo(filtered, CV_16U);
        // This must follow the conversion that fills filtered. A depth of 800 has confidence of
        // about 1335 and is cleared, and a hole is 0 here whatever c holds, because d is 0 itself.
        filtered.setTo(0, c < 2000.0f);
        benchmark::DoNotOptimize(levels.data);
    }
    perPixel(state);
}

BENCHMARK(confidenceOurs)->Name("tof.confidence/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(confidenceBaseline)->Name("tof.confidence/baseline")->Unit(benchmark::kMillisecond);

struct RectifyScene {
    zel::rectify::StereoRectifier rectifier;
    std::shared_ptr<zel::ImgFrame> left;
    std::shared_ptr<zel::ImgFrame> right;
    RectifyScene() {
        const auto camera = [](float fx, float cx, std::vector<std::vector<float>> rotation, float tx) {
            zel::ImgTransformation t;
            t.setSourceSize(Width, Height).setSize(Width, Height).setIntrinsicMatrix({{{fx, 0.0f, cx}, {0.0f, fx, 400.0f}, {0.0f, 0.0f, 1.0f}}});
            t.setDistortionCoefficients({-0.05f, 0.02f, 0.0003f, -0.0002f, -0.004f});
            // The translation is in centimetres, so the -7.5 given for the first camera puts the
            // two 75 mm apart.
            t.setExtrinsics(zel::Extrinsics(std::move(rotation), zel::Point3f(tx, 0.0f, 0.0f), zel::CameraBoardSocket::CAM_C, zel::LengthUnit::CENTIMETER));
            return t;
        };
        cv::Mat turn;
        cv::Rodrigues(cv::Vec3d(0.002, 0.004, -0.001), turn);
        std::vector<std::vector<float>> rows(3, std::vector<float>(3));
        // Row and column come from one index: i = 5 is row 1, column 2. Rodrigues returns doubles
        // for a Vec3d, hence at<double>.
        for(int i = 0; i < 9; ++i) rows[i / 3][i % 3] = static_cast<float>(turn.at<double>(i / 3, i % 3));
        const auto t1 = camera(800.0f, 640.0f, rows, -7.5f);
        // Identity and zero translation to CAM_C make the second camera the reference that the
        // first one's pose is given against.
        const auto t2 = camera(802.0f, 638.0f, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 0.0f);
        // The rectifier is updated once here, before either benchmark reads its maps or remaps
        // with them, so this setup stays out of the timed loops.
        rectifier.update({}, {t1, Width, Height}, {t2, Width, Height}, nullptr);
        cv::Mat picture(Height, Width, CV_8UC1);
        cv::randu(picture, 0, 255);
        const auto frame = [&](const zel::ImgTransformation& t) {
            auto f = std::make_shared<zel::ImgFrame>();
            f->setCvFrame(picture, zel::ImgFrame::Type::GRAY8);
            f->transformation = t;
            return f;
        };
        left = frame(t1);
        right = frame(t2);
    }
};

void rectifyOurs(benchmark::State& state) {
    RectifyScene s;
    for(auto _ : state) {
        for(int camera = 0; camera < 2; ++camera) {
            // The new output frame belongs to the timed work, and one iteration covers both images
            // of the pair.
            auto out = zel::rectify::makeOutputFrame(camera == 0 ? s.left : s.right, cv::Size(Width, Height));
            s.rectifier.remap(camera, camera == 0 ? *s.left : *s.right, *out);
            benchmark::DoNotOptimize(out->getData().data());
        }
    }
}

void rectifyBaseline(benchmark::State& state) {
    RectifyScene s;
    cv::Mat fixed1[2];
    cv::Mat fixed2[2];
    for(int camera = 0; camera < 2; ++camera) {
        const cv::Rect region(0, 0, Width, Height);
        // CV_16SC2 keeps whole pixel positions in the first map and an index of the interpolation
        // weights in the second. The cut to the frame area fixes the output size, since remap
        // makes its output as large as the map; the maps must be at least that large.
        cv::convertMaps(s.rectifier.mapX(camera)(region), s.rectifier.mapY(camera)(region), fixed1[camera], fixed2[camera], CV_16SC2);
    }
    // Both frames of the scene hold the same picture, so the left one can feed both remaps.
    const cv::Mat source = s.left->getCvFrame();
    for(auto _ : state) {
        for(int camera = 0; camera < 2; ++camera) {
            // A picture of its own per image, as the rectifier makes a new frame for each.
            cv::Mat out;
            cv::remap(source, out, fixed1[camera], fixed2[camera], cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
            benchmark::DoNotOptimize(out.data);
        }
    }
}

BENCHMARK(rectifyOurs)->Name("rectify.pair/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rectifyBaseline)->Name("rectify.pair/baseline")->Unit(benchmark::kMillisecond);

// Three 1280 x 800 views 30 degrees apart around one centre, as a calibrated panorama sees them.
struct PanoramaScene {
    std::vector<cv::Mat> images;
    std::vector<cv::detail::CameraParams> cameras;
    PanoramaScene() {
        for(int i = 0; i < 3; ++i) {
            cv::Mat image(Height, Width, CV_8UC3);
            cv::randu(image, 0, 255);
            cv::GaussianBlur(image, image, cv::Size(5, 5), 2.0);
            images.push_back(image);
            cv::detail::CameraParams c;
            // A focal length of 900 over 1280 columns sees about 71 degrees, so neighbouring views
            // 30 degrees apart share about 41 degrees.
            c.focal = 900.0;
            c.ppx = Width / 2.0;
            c.ppy = Height / 2.0;
            const double a = (i - 1) * 30.0 * CV_PI / 180.0;
            // A turn about the vertical axis by -30, 0 and 30 degrees for i = 0, 1 and 2. The
            // matrix is float because OpenCV's warpers require a CV_32F rotation.
            c.R = cv::Mat(cv::Matx33f(static_cast<float>(std::cos(a)), 0, static_cast<float>(std::sin(a)), 0, 1, 0, static_cast<float>(-std::sin(a)), 0,
                                      static_cast<float>(std::cos(a))))
                      .clone();
            cameras.push_back(c);
        }
    }
};

void composeOurs(benchmark::State& state) {
    PanoramaScene s;
    zel::utilities::FixedPanoramaCompositor compositor;
    zel::utilities::FixedPanoramaCompositor::Config config;
    config.seamFinder = zel::StitchingProperties::SeamFinder::VORONOI;
    compositor.setConfig(config);
    // Preparation for these cameras happens once, after the configuration is set; the loop times
    // compose alone.
    compositor.prepare(s.images, s.cameras, 1.0);
    for(auto _ : state) benchmark::DoNotOptimize(compositor.compose(s.images).data);
}

void composeBaseline(benchmark::State& state) {
    PanoramaScene s;
    auto stitcher = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    stitcher->setWarper(cv::makePtr<cv::SphericalWarper>());
    stitcher->setSeamFinder(zel::utilities::stitching::createSeamFinder(zel::StitchingProperties::SeamFinder::VORONOI));
    // Composes at the full input resolution instead of a reduced one, so both sides handle the
    // same number of source pixels.
    stitcher->setCompositingResol(cv::Stitcher::ORIG_RESOL);
    stitcher->setWaveCorrection(false);
    // Hands over the known cameras in place of estimateTransform, so estimating them from the
    // images is no part of this run.
    stitcher->setTransform(s.images, s.cameras);
    cv::Mat panorama;
    for(auto _ : state) {
        stitcher->composePanorama(s.images, panorama);
        benchmark::DoNotOptimize(panorama.data);
    }
}

BENCHMARK(composeOurs)->Name("pano.compose/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(composeBaseline)->Name("pano.compose/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
