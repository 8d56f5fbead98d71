// manip.warp.1080p: engine build and apply of a rotation on an NV12 1080p frame, against
// cv::warpAffine on both planes with the same matrices. manip.color.1080p: NV12 to BGR888i against
// cv::cvtColorTwoPlane. manip.undistort.1080p: engine undistortion against cv::remap with the same
// maps. manip.perframe.output.1080p: the new zero-filled output frame the node makes per frame
// against a zero-filled std::vector of the same size. manip.perframe.config.1080p: absolute, the
// per-frame check of an unchanged chain (no plain tool compares a configuration the same way).
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/manip/ImageManipOperations.hpp"

namespace {

using zel::ImageManipConfig;
using zel::ImgFrame;
using zel::impl::ImageManipEngine;

constexpr int W = 1920, H = 1080;

// The same picture in two forms: separate planes for the OpenCV calls and one contiguous frame for
// the engine.
struct Nv12 {
    cv::Mat y, uv;
    std::shared_ptr<ImgFrame> frame;
};

Nv12 nv12Frame() {
    Nv12 f;
    f.y = cv::Mat(H, W, CV_8UC1);
    f.uv = cv::Mat(H / 2, W / 2, CV_8UC2);
    // The upper bound is left out, so bytes cover 0 to 255. randu draws from OpenCV's shared
    // generator, so the content differs from call to call while sizes and layout stay the same.
    cv::randu(f.y, 0, 256);
    cv::randu(f.uv, 0, 256);
    f.frame = std::make_shared<ImgFrame>();
    std::vector<std::uint8_t> bytes(f.y.data, f.y.data + f.y.total());
    // total() counts two-channel elements, hence the factor 2: 960 x 540 x 2 = 1,036,800 chroma
    // bytes follow 2,073,600 luma bytes.
    bytes.insert(bytes.end(), f.uv.data, f.uv.data + f.uv.total() * 2);
    f.frame->setData(std::move(bytes));
    f.frame->setType(ImgFrame::Type::NV12);
    f.frame->setSize(W, H);
    f.frame->setStride(W);
    // The chroma plane starts right after the luma plane, which holds only while the stride equals
    // W, with no padding.
    f.frame->fb.p2Offset = W * H;
    const float k[9] = {1400, 0, 960, 0, 1400, 540, 0, 0, 1};
    f.frame->transformation.setIntrinsicMatrix({{{k[0], k[1], k[2]}, {k[3], k[4], k[5]}, {k[6], k[7], k[8]}}});
    f.frame->transformation.setDistortionCoefficients({-0.25f, 0.08f, 0.001f, -0.001f, -0.01f});
    return f;
}

ImageManipConfig rotation() {
    ImageManipConfig config;
    config.addRotateDeg(10).setOutputSize(W, H, ImageManipConfig::ResizeMode::NONE);
    return config;
}

void runEngine(benchmark::State& state, const ImageManipConfig& config) {
    const Nv12 f = nv12Frame();
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    auto source = std::make_shared<zel::ConvertedOffsetMemory>(f.frame->data);
    // The first build runs outside the loop because its return value is the size of the output
    // buffer.
    auto dst = std::make_shared<zel::impl::_ImageManipMemory>(engine.build(config, *f.frame));
    for(auto _ : state) {
        // The configuration is unchanged from the build above, so each pass pays for the repeated
        // check and the apply, as for a frame in a steady stream.
        engine.build(config, *f.frame);
        engine.apply(source, dst);
        benchmark::DoNotOptimize(dst->getData().data());
    }
    // One item is one frame, so the reported rate reads as frames per second.
    state.SetItemsProcessed(state.iterations());
}

void warpOurs(benchmark::State& state) {
    runEngine(state, rotation());
}

void warpBaseline(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    // The engine computes its matrix in build, so this has to come before getMatrix; both sides
    // then warp by the same transform.
    engine.build(rotation(), *f.frame);
    const auto& m = engine.getMatrix();
    const cv::Matx23d luma(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2]);
    // Chroma has half the resolution, so the shifts are halved while the linear part stays:
    // putting x = 2u and y = 2v into x' = ax + by + c gives u' = au + bv + c/2. A luma shift of
    // 100 pixels is 50 here.
    const cv::Matx23d chroma(m[0][0], m[0][1], m[0][2] / 2, m[1][0], m[1][1], m[1][2] / 2);
    cv::Mat y(H, W, CV_8UC1), uv(H / 2, W / 2, CV_8UC2);
    for(auto _ : state) {
        // Areas outside the source become black: 16 is black luma in limited range, and 128 in
        // both chroma channels below is neutral.
        cv::warpAffine(f.y, y, luma, y.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(16));
        cv::warpAffine(f.uv, uv, chroma, uv.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(128, 128));
        benchmark::DoNotOptimize(uv.data);
    }
    state.SetItemsProcessed(state.iterations());
}

void colorOurs(benchmark::State& state) {
    runEngine(state, ImageManipConfig().setFrameType(ImgFrame::Type::BGR888i));
}

void colorBaseline(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    cv::Mat bgr(H, W, CV_8UC3);
    for(auto _ : state) {
        cv::cvtColorTwoPlane(f.y, f.uv, bgr, cv::COLOR_YUV2BGR_NV12);
        benchmark::DoNotOptimize(bgr.data);
    }
    state.SetItemsProcessed(state.iterations());
}

void undistortOurs(benchmark::State& state) {
    runEngine(state, ImageManipConfig().setUndistort(true));
}

void undistortBaseline(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    const auto k = f.frame->transformation.getIntrinsicMatrix();
    cv::Mat K(3, 3, CV_32F), half;
    for(int r = 0; r < 3; ++r)
        for(int c = 0; c < 3; ++c) K.at<float>(r, c) = k[r][c];
    half = K.clone();
    // Focal lengths and centre scale with the image, so 1400, 960 and 540 become 700, 480 and 270
    // for the chroma plane. The distortion coefficients apply to normalised coordinates and serve
    // both planes unchanged.
    half.at<float>(0, 0) *= 0.5f;
    half.at<float>(1, 1) *= 0.5f;
    half.at<float>(0, 2) *= 0.5f;
    half.at<float>(1, 2) *= 0.5f;
    // The true makes a copy, so d does not depend on how long the vector from the getter lives.
    const cv::Mat d(f.frame->transformation.getDistortionCoefficients(), true);
    cv::Mat m1, m2, h1, h2;
    // The empty rotation means none, and K as the new camera matrix keeps scale and centre. The
    // maps are built once, before the loop, so only the remaps are timed.
    cv::initUndistortRectifyMap(K, d, cv::Mat(), K, cv::Size(W, H), CV_16SC2, m1, m2);
    cv::initUndistortRectifyMap(half, d, cv::Mat(), half, cv::Size(W / 2, H / 2), CV_16SC2, h1, h2);
    cv::Mat y(H, W, CV_8UC1), uv(H / 2, W / 2, CV_8UC2);
    for(auto _ : state) {
        cv::remap(f.y, y, m1, m2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::remap(f.uv, uv, h1, h2, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(127, 127));
        benchmark::DoNotOptimize(uv.data);
    }
    state.SetItemsProcessed(state.iterations());
}

// What the node adds around the engine for every frame.
void perFrameNewOutput(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    const auto size = engine.build(rotation(), *f.frame);
    for(auto _ : state) {
        // Allocation, filling and release all fall inside the pass, since the buffer goes away at
        // its end.
        auto memory = std::make_shared<zel::impl::_ImageManipMemory>(size);
        benchmark::DoNotOptimize(memory->getData().data());
    }
}

void perFrameConfigComparison(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    const ImageManipConfig config = rotation();
    // This build makes the configuration known to the engine, so the ones in the loop meet it
    // unchanged.
    engine.build(config, *f.frame);
    for(auto _ : state) benchmark::DoNotOptimize(engine.build(config, *f.frame));
}

void perFrameOutputBaseline(benchmark::State& state) {
    const Nv12 f = nv12Frame();
    ImageManipEngine engine(zel::ImageManipProperties{}, nullptr);
    const auto size = engine.build(rotation(), *f.frame);
    for(auto _ : state) {
        // The sized constructor sets the bytes to 0, which matches the zero-filled output it is
        // compared with. The size comes from the same engine build as in perFrameNewOutput.
        std::vector<std::uint8_t> memory(size);
        benchmark::DoNotOptimize(memory.data());
    }
}

// Wall time, because OpenCV can spread a warp over worker threads, whose work the calling thread's
// CPU time would leave out.
BENCHMARK(warpOurs)->Name("manip.warp.1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(warpBaseline)->Name("manip.warp.1080p/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(colorOurs)->Name("manip.color.1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(colorBaseline)->Name("manip.color.1080p/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(undistortOurs)->Name("manip.undistort.1080p/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(undistortBaseline)->Name("manip.undistort.1080p/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(perFrameNewOutput)->Name("manip.perframe.output.1080p/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(perFrameOutputBaseline)->Name("manip.perframe.output.1080p/baseline")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(perFrameConfigComparison)->Name("manip.perframe.config.1080p/absolute")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
