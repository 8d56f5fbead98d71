// The detections filter engine against the OpenCV calls its work reduces to, on the same data:
// - detfilter.mask.1080p: a round whose only work is rebuilding a 1920 x 1080 mask from an input of
//   another transformation (its remap cache warm from the first round) against cv::remap with
//   INTER_NEAREST of the same mask through the same mapping;
// - detfilter.round.3x100: a round over three inputs of 100 detections each, overlap handling on,
//   against one pass of cv::rotatedRectangleIntersection over the cross-input pairs.
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "pipeline/node/host/detfilter/FilterRound.hpp"

namespace {

using zel::ImgTransformation;

// The frame starts out covering its whole source, since both sizes are equal; the scale or crop
// that sets two frames apart is added by the caller. The principal point is the image centre, so
// 3840 x 2160 gives (1920, 1080) with a focal length of 1500 pixels on both axes.
ImgTransformation pinhole(std::size_t width, std::size_t height) {
    ImgTransformation t;
    t.setSourceSize(width, height).setSize(width, height);
    t.setIntrinsicMatrix({{{1500.0f, 0.0f, width * 0.5f}, {0.0f, 1500.0f, height * 0.5f}, {0.0f, 0.0f, 1.0f}}});
    return t;
}

// Input: the whole 3840 x 2160 source at half scale; output: a 1920 x 1080 crop of the source.
struct MaskCase {
    std::shared_ptr<zel::ImgDetections> input;
    std::optional<ImgTransformation> reference;
    // The picture the baseline remaps, also handed to the input as its segmentation mask. mapX and
    // mapY hold, for each output pixel, the position to read in it.
    cv::Mat mask;
    cv::Mat mapX;
    cv::Mat mapY;
};

// Built on the first call and kept for the rest of the process. Both mask benchmarks call it ahead
// of their timed loop, so the set-up is not measured and both read the same data.
const MaskCase& maskCase() {
    static const MaskCase c = [] {
        MaskCase m;
        auto in = pinhole(3840, 2160);
        in.addScale(0.5f, 0.5f);
        auto ref = pinhole(3840, 2160);
        // The crop is centred: (3840 - 1920) / 2 = 960 and (2160 - 1080) / 2 = 540.
        ref.addCrop(960, 540, 1920, 1080);
        m.reference = ref;
        m.mask = cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(255));
        std::vector<zel::ImgDetection> detections;
        for(int k = 0; k < 8; ++k) {
            // A mask pixel holds the index of its detection in the list, and 255 where there is
            // none. Centres 180 apart with radius 80 keep the disks from overwriting each other.
            cv::circle(m.mask, cv::Point(300 + 180 * k, 540), 80, cv::Scalar(k), cv::FILLED);
            // The box shares its disk's centre, given as a fraction of the mask size. Its width is
            // 0.09 * 1920 = 172.8 pixels, under the 180 spacing, so neighbouring boxes do not
            // overlap.
            detections.emplace_back(zel::RotatedRect(zel::Point2f((300.0f + 180 * k) / 1920, 0.5f, true), zel::Size2f(0.09f, 0.15f, true), 0.0f), 0.5f + 0.05f * k, 0u);
        }
        m.input = std::make_shared<zel::ImgDetections>();
        m.input->detections = detections;
        m.input->setTransformation(in);
        m.input->setCvSegmentationMask(m.mask);
        m.mapX = cv::Mat(1080, 1920, CV_32FC1);
        m.mapY = cv::Mat(1080, 1920, CV_32FC1);
        for(int y = 0; y < 1080; ++y) {
            for(int x = 0; x < 1920; ++x) {
                // Output pixel to source by the crop offset, then to the half-scale mask; the
                // halves convert between pixel indices and pixel centres. x = 0 reads 479.75 and x
                // = 1919 reads 1439.25, so the first and last disks fall outside the crop.
                m.mapX.at<float>(y, x) = (x + 960.5f) * 0.5f - 0.5f;
                m.mapY.at<float>(y, x) = (y + 540.5f) * 0.5f - 0.5f;
            }
        }
        return m;
    }();
    return c;
}

void maskOurs(benchmark::State& state) {
    const auto& c = maskCase();
    const zel::ImgDetectionsFilterConfig config;
    const std::vector<std::shared_ptr<zel::ImgFrame>> masks;
    // Must outlive the loop: the same vector goes to each call, which is what carries the map from
    // one round to the next.
    std::vector<zel::impl::MaskRemapCache> caches;
    zel::impl::filterDetectionRound({c.input}, config, c.reference, masks, &caches);  // the first round builds the map
    for(auto _ : state) benchmark::DoNotOptimize(zel::impl::filterDetectionRound({c.input}, config, c.reference, masks, &caches));
}

void maskBaseline(benchmark::State& state) {
    const auto& c = maskCase();
    cv::Mat out;
    for(auto _ : state) {
        // The first call allocates the output and later ones reuse it, as its size and type stay
        // the same. The maps stay inside the mask, so the border value is not used.
        cv::remap(c.mask, out, c.mapX, c.mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(255));
        benchmark::DoNotOptimize(out.data);
    }
}

// boxes[s][k] is the pixel form of detection k of input s; the two lists must be filled in step.
struct RoundCase {
    std::vector<std::shared_ptr<zel::ImgDetections>> inputs;
    std::optional<ImgTransformation> reference;
    std::vector<std::vector<cv::RotatedRect>> boxes;
};

const RoundCase& roundCase() {
    static const RoundCase c = [] {
        RoundCase r;
        const auto t = pinhole(1920, 1080);
        r.reference = t;
        // The fixed seed gives the same boxes on every run of a build, which keeps timings
        // comparable.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> x(0.05f, 0.95f), size(0.02f, 0.1f), angle(-30.0f, 30.0f), confidence(0.0f, 1.0f);
        for(int s = 0; s < 3; ++s) {
            auto m = std::make_shared<zel::ImgDetections>();
            m->setTransformation(t);
            std::vector<cv::RotatedRect> boxes;
            for(int k = 0; k < 100; ++k) {
                const zel::RotatedRect box(zel::Point2f(x(random), x(random), true), zel::Size2f(size(random), size(random), true), angle(random));
                m->detections.emplace_back(box, confidence(random), static_cast<unsigned>(k % 3));
                // Scaled to pixels because the axes differ: 0.1 is 192 pixels across but 108 down,
                // and a rotation angle needs equal units on both.
                boxes.emplace_back(cv::Point2f(box.center.x * 1920, box.center.y * 1080), cv::Size2f(box.size.width * 1920, box.size.height * 1080), box.angle);
            }
            r.inputs.push_back(m);
            r.boxes.push_back(boxes);
        }
        return r;
    }();
    return c;
}

void roundOurs(benchmark::State& state) {
    const auto& c = roundCase();
    zel::ImgDetectionsFilterConfig config;
    const std::vector<std::shared_ptr<zel::ImgFrame>> masks;
    // These inputs carry no segmentation mask, and no remap cache is passed.
    for(auto _ : state) benchmark::DoNotOptimize(zel::impl::filterDetectionRound(c.inputs, config, c.reference, masks, nullptr));
}

void roundBaseline(benchmark::State& state) {
    const auto& c = roundCase();
    std::vector<cv::Point2f> region;
    for(auto _ : state) {
        for(std::size_t a = 0; a < c.boxes.size(); ++a) {
            // Starting at a + 1 visits each pair of inputs once and skips pairs within one input:
            // 3 input pairs of 100 x 100 boxes make 30,000 intersections per iteration.
            for(std::size_t b = a + 1; b < c.boxes.size(); ++b) {
                for(const auto& p : c.boxes[a]) {
                    for(const auto& q : c.boxes[b]) benchmark::DoNotOptimize(cv::rotatedRectangleIntersection(p, q, region));
                }
            }
        }
    }
}

}  // namespace

BENCHMARK(maskOurs)->Name("detfilter.mask.1080p/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(maskBaseline)->Name("detfilter.mask.1080p/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(roundOurs)->Name("detfilter.round.3x100/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(roundBaseline)->Name("detfilter.round.3x100/baseline")->Unit(benchmark::kMillisecond);
