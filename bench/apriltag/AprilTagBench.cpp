// The AprilTag node's per-frame work on a 1280 x 720 NV12 frame with a configuration per frame (as
// with a synchronous configuration input): applying the configuration, taking the luma view and
// detecting, against a bare apriltag_detector_detect loop on the same luma plane.
#include <cstring>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/apriltag/AprilTagDetector.hpp"

namespace {

constexpr int Width = 1280;
constexpr int Height = 720;

// Four tags of 36h11 on a grey background, as an NV12 frame.
std::shared_ptr<zel::ImgFrame> nv12Frame() {
    cv::Mat grey(Height, Width, CV_8UC1, cv::Scalar(190));
    apriltag_family_t* family = tag36h11_create();
    for(int i = 0; i < 4; ++i) {
        image_u8_t* image = apriltag_to_image(family, 3 + i);
        cv::Mat modules(image->height, image->width, CV_8UC1, image->buf, static_cast<std::size_t>(image->stride));
        cv::Mat tag;
        cv::resize(modules, tag, cv::Size(), 14, 14, cv::INTER_NEAREST);
        tag.copyTo(grey(cv::Rect(80 + 300 * i, 200 + 40 * i, tag.cols, tag.rows)));
        image_u8_destroy(image);
    }
    tag36h11_destroy(family);
    auto frame = std::make_shared<zel::ImgFrame>();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Width) * Height * 3 / 2, 128);
    std::memcpy(bytes.data(), grey.data, static_cast<std::size_t>(Width) * Height);
    frame->setData(std::move(bytes));
    frame->setType(zel::ImgFrame::Type::NV12).setSize(Width, Height).setStride(Width);
    frame->fb.p2Offset = Width * Height;
    return frame;
}

void nodeOurs(benchmark::State& state) {
    auto frame = nv12Frame();
    zel::engine::AprilTagDetector detector(1);
    zel::AprilTagConfig config;
    cv::Mat scratch;
    for(auto _ : state) {
        detector.configure(config);
        benchmark::DoNotOptimize(detector.detect(zel::engine::greyOf(*frame, scratch)));
    }
}

void nodeBaseline(benchmark::State& state) {
    auto frame = nv12Frame();
    apriltag_detector_t* detector = apriltag_detector_create();
    apriltag_family_t* family = tag36h11_create();
    apriltag_detector_add_family_bits(detector, family, 2);
    detector->nthreads = 1;
    detector->quad_decimate = 4.0f;
    image_u8_t image{Width, Height, Width, frame->getData().data()};
    for(auto _ : state) {
        zarray_t* detections = apriltag_detector_detect(detector, &image);
        benchmark::DoNotOptimize(zarray_size(detections));
        apriltag_detections_destroy(detections);
    }
    apriltag_detector_destroy(detector);
    tag36h11_destroy(family);
}

}  // namespace

BENCHMARK(nodeOurs)->Name("apriltag.nv12.720p/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(nodeBaseline)->Name("apriltag.nv12.720p/baseline")->Unit(benchmark::kMillisecond);
