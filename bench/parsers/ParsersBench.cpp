// Parser decoders against baselines on the same data:
//   nms.8400            suppression of 8,400 candidates against cv::dnn::NMSBoxes (ratio <= 1);
//   yolo.decode.8400    a TLBR FP16 1 x 84 x 8400 decode against the plain decode: the tensor converted
//                       from CV_16F, the passing cells into boxes, cv::dnn::NMSBoxes;
//   seg.argmax.21x512x512  the class mask against cv::reduceArgMax over the classes (<= 1);
//   masks.proto160      100 instance masks over 160 x 160 prototypes against the plain way: the tensors
//                       converted from CV_16F, one batched Eigen product, cv::resize of each box.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/segmentation/SegmentationParserUtils.hpp"

namespace {

using namespace zel::test;
namespace utils = zel::utilities::DetectionParserUtils;
namespace seg = zel::utilities::SegmentationParserUtils;

// The static keeps the returned reference valid for the whole run. With the level off, log calls
// made inside the timed decoders are dropped before they are formatted.
spdlog::logger& quietLogger() {
    static CapturingLogger log;
    log.logger.set_level(spdlog::level::off);
    return log.logger;
}

// The fixed seed gives both nms benchmarks the same list. Scores start at 0.001, so a score
// threshold of zero removes none of them.
std::vector<utils::DetectionCandidate> candidates8400() {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> position(0.0f, 600.0f);
    std::uniform_real_distribution<float> extent(8.0f, 80.0f);
    std::uniform_real_distribution<float> score(0.001f, 1.0f);
    std::vector<utils::DetectionCandidate> boxes(8400);
    for(auto& b : boxes) {
        b.xmin = position(random);
        b.ymin = position(random);
        b.xmax = b.xmin + extent(random);
        b.ymax = b.ymin + extent(random);
        b.confidence = score(random);
    }
    return boxes;
}

void nmsOurs(benchmark::State& state) {
    const auto boxes = candidates8400();
    for(auto _ : state) {
        // A fresh copy for each pass means nothing the call does to its argument carries into the
        // next one. The copying is part of the measured time.
        auto copy = boxes;
        benchmark::DoNotOptimize(utils::nonMaximumSuppression(copy, 0.5f));
    }
}
BENCHMARK(nmsOurs)->Name("nms.8400/ours")->Unit(benchmark::kMillisecond);

void nmsBaseline(benchmark::State& state) {
    const auto boxes = candidates8400();
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for(const auto& b : boxes) {
        // OpenCV wants x, y, width and height, so the corners are converted here, ahead of the
        // timed loop.
        rects.emplace_back(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin);
        scores.push_back(b.confidence);
    }
    for(auto _ : state) {
        std::vector<int> kept;
        // The zero score threshold lets all 8,400 boxes into the suppression; 0.5 is the same
        // overlap limit nmsOurs passes.
        cv::dnn::NMSBoxes(rects, scores, 0.0f, 0.5f, kept);
        benchmark::DoNotOptimize(kept);
    }
}
BENCHMARK(nmsBaseline)->Name("nms.8400/baseline")->Unit(benchmark::kMillisecond);

// 84 channels (4 box, 1 objectness, 79 classes) over 8,400 columns; about 50 cells pass 0.5.
std::shared_ptr<zel::NNData> yoloOutput() {
    std::mt19937 random(2);
    std::uniform_real_distribution<float> low(0.0f, 0.4f);
    MessageBuilder builder;
    // Declared CHW as the network gives it, so the writer's rows are the channels (the decoder repairs
    // the order to HCW by the channel count).
    builder.add({"output_yolo", Order::CHW, Type::FP16, {1, 84, 8400}}, [&](int, int c, int x) {
        // Box channels hold distances in cells, from 1.0 to 1.4. At stride 8 the left and right
        // distances together span 16 to 22.4 pixels before clamping.
        if(c < 4) return 1.0f + low(random);
        // 8400 / 168 = 50 columns get 0.9 in the objectness and in every class channel. All other
        // columns stay under 0.4 and so fail the 0.5 threshold.
        if(x % 168 == 0) return 0.9f;
        return low(random);
    });
    return builder.make(std::make_pair(640U, 640U));
}

void yoloOurs(benchmark::State& state) {
    auto message = yoloOutput();
    zel::DetectionParserProperties properties;
    // Classes, coordinates and the objectness channel must add up to the tensor's channel count:
    // 79 + 4 + 1 = 84. Change them together with yoloOutput.
    properties.parser.classes = 79;
    properties.parser.coordinates = 4;
    properties.parser.strides = {8};
    properties.parser.confidenceThreshold = 0.5f;
    properties.parser.iouThreshold = 0.5f;
    for(auto _ : state) {
        // Declared inside the loop so that detections cannot pile up from one pass to the next.
        zel::ImgDetections detections;
        utils::decodeTLBR(*message, detections, properties, {640, 640}, quietLogger());
        // An empty result is reported as an error, since a decode that finds nothing would
        // otherwise show up as a very good time.
        if(detections.detections.empty()) state.SkipWithError("nothing decoded");
        benchmark::DoNotOptimize(detections);
    }
}
BENCHMARK(yoloOurs)->Name("yolo.decode.8400/ours")->Unit(benchmark::kMillisecond);

// The same decode the plain way: the whole tensor widened from CV_16F, the cells whose objectness and
// best class pass the threshold turned into clamped boxes, then cv::dnn::NMSBoxes.
void yoloBaseline(benchmark::State& state) {
    auto message = yoloOutput();
    const auto bytes = message->data->getData();
    // A header over the message's own bytes, with one row per channel, so message must outlive it.
    // The const_cast is there because cv::Mat takes a non-const pointer; the data is only read.
    const cv::Mat half(84, 8400, CV_16F, const_cast<std::uint8_t*>(bytes.data()) + message->tensors[0].offset);
    constexpr float Threshold = 0.5f, Stride = 8.0f, Size = 640.0f;
    cv::Mat widened;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    std::vector<int> labels, kept;
    for(auto _ : state) {
        half.convertTo(widened, CV_32F);
        boxes.clear();
        scores.clear();
        labels.clear();
        const float* objectness = widened.ptr<float>(4);
        for(int x = 0; x < widened.cols; ++x) {
            // Written as a negated comparison so that a NaN is rejected too; the class and box
            // checks below do the same.
            if(!(objectness[x] >= Threshold)) continue;
            float best = 0.0f;
            int label = 0;
            for(int c = 0; c < 79; ++c) {
                const float v = widened.at<float>(5 + c, x);
                // The strict comparison keeps the lowest class on a tie. In the passing columns
                // all 79 classes hold 0.9, so label 0 wins.
                if(v > best) best = v, label = c;
            }
            if(!(best >= Threshold)) continue;
            const float fx = static_cast<float>(x);
            // Distances are measured from the cell centre, and all columns are taken as one row of
            // cells, so the vertical centre is 0.5. For column 0 and distances of 1.2, left is (0
            // - 1.2 + 0.5) * 8 = -5.6, clamped to 0, and right is (0 + 1.2 + 0.5) * 8 = 13.6.
            const float left = std::max(0.0f, std::min(Size, (fx - widened.at<float>(0, x) + 0.5f) * Stride));
            const float top = std::max(0.0f, std::min(Size, (0.5f - widened.at<float>(1, x)) * Stride));
            const float right = std::min(Size, (fx + widened.at<float>(2, x) + 0.5f) * Stride);
            const float bottom = std::min(Size, (widened.at<float>(3, x) + 0.5f) * Stride);
            // Drops boxes that clamping has left without area. Column 168 starts near pixel 1340,
            // so its left and right both become 640 and it goes no further.
            if(!(right > left && bottom > top)) continue;
            boxes.emplace_back(left, top, right - left, bottom - top);
            scores.push_back(best);
            labels.push_back(label);
        }
        cv::dnn::NMSBoxes(boxes, scores, Threshold, 0.5f, kept);
        if(kept.empty()) state.SkipWithError("nothing decoded");
        benchmark::DoNotOptimize(kept.data());
    }
}
BENCHMARK(yoloBaseline)->Name("yolo.decode.8400/baseline")->Unit(benchmark::kMillisecond);

// One row per class and one column per pixel, which lets a reduction over axis 0 give one class
// index per pixel.
cv::Mat segmentationScores() {
    cv::Mat scores(21, 512 * 512, CV_32F);
    cv::randu(scores, 0.0f, 1.0f);
    return scores;
}

void argmaxOurs(benchmark::State& state) {
    const cv::Mat scores = segmentationScores();
    MessageBuilder builder;
    // Maps a pixel to its column in the flat score matrix: row 2, x 5 is column 2 * 512 + 5 =
    // 1029.
    builder.add({"scores", Order::CHW, Type::FP32, {21, 512, 512}}, [&](int c, int r, int x) { return scores.at<float>(c, r * 512 + x); });
    auto message = builder.make();
    zel::SegmentationParserConfig config;
    zel::SegmentationMask mask;
    for(auto _ : state) {
        seg::computeSegmentationMask(mask, *message, message->tensors.front(), config, false, quietLogger());
        benchmark::DoNotOptimize(mask.getData().data());
    }
}
BENCHMARK(argmaxOurs)->Name("seg.argmax.21x512x512/ours")->Unit(benchmark::kMillisecond);

void argmaxBaseline(benchmark::State& state) {
    const cv::Mat scores = segmentationScores();
    cv::Mat indices;
    for(auto _ : state) {
        // The result is a single row of 512 * 512 indices. Its size never changes, so the buffer
        // allocated in the first pass is reused by the later ones.
        cv::reduceArgMax(scores, indices, 0);
        benchmark::DoNotOptimize(indices.data);
    }
}
BENCHMARK(argmaxBaseline)->Name("seg.argmax.21x512x512/baseline")->Unit(benchmark::kMillisecond);

constexpr int Prototypes = 32;
constexpr int Grid = 160;
// Instance numbers are written into 8-bit masks where 255 means no instance, so this must not
// exceed 255.
constexpr int Instances = 100;

// Mask coefficients on one 80 x 80 layer at stride 8 (a 640 x 640 input), 32 prototypes of 160 x 160,
// and 100 detections of 40 to 200 pixels spread over the image.
struct MaskInput {
    // Holds both tensors, coefficients first and prototypes second. masksBaseline finds them by
    // that index, so the order of the add calls in maskInput matters.
    std::shared_ptr<zel::NNData> message;
    std::vector<utils::DetectionCandidate> candidates;
};

MaskInput maskInput() {
    std::mt19937 random(4);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    MessageBuilder builder;
    builder.add({"output1_masks", Order::CHW, Type::FP16, {Prototypes, 80, 80}}, [&](int, int, int) { return value(random); });
    builder.add({"protos", Order::CHW, Type::FP16, {Prototypes, Grid, Grid}}, [&](int, int, int) { return value(random); });
    MaskInput input{builder.make(std::make_pair(640U, 640U)), {}};
    // Corners up to 440 plus extents up to 200 keep every box inside the 640-pixel image, so the
    // baseline's rectangles never leave the mask.
    std::uniform_real_distribution<float> position(0.0f, 440.0f);
    std::uniform_real_distribution<float> extent(40.0f, 200.0f);
    for(int i = 0; i < Instances; ++i) {
        utils::DetectionCandidate c;
        c.xmin = position(random);
        c.ymin = position(random);
        c.xmax = c.xmin + extent(random);
        c.ymax = c.ymin + extent(random);
        // The cell under the box's top left corner supplies its coefficients. A ymin of 100 gives
        // row 12; the largest corner, 440, gives 55, still inside the 80 x 80 layer.
        c.row = static_cast<int>(c.ymin / 8);
        c.column = static_cast<int>(c.xmin / 8);
        c.confidence = 1.0f;
        input.candidates.push_back(c);
    }
    return input;
}

void masksOurs(benchmark::State& state) {
    auto input = maskInput();
    zel::DetectionParserProperties properties;
    properties.parser.strides = {8};
    for(auto _ : state) {
        zel::ImgDetections detections;
        // The detections are rebuilt in each pass and must exist before segmentationDecode adds
        // the masks, so this step is timed as well.
        utils::createImgDetections(input.candidates, detections, 640, 640, utils::BoxUnits::Pixels);
        utils::segmentationDecode(*input.message, input.candidates, {{80, 80}}, detections, properties, {640, 640}, quietLogger());
        benchmark::DoNotOptimize(detections.getData().data());
    }
}
BENCHMARK(masksOurs)->Name("masks.proto160/ours")->Unit(benchmark::kMillisecond);

// The same masks the plain way: both tensors widened from CV_16F, every instance's coefficients
// times the prototypes in one batched Eigen product over the whole grid, then each box's part of its
// mask resized with cv::resize and written where it is positive and no earlier instance is.
void masksBaseline(benchmark::State& state) {
    auto input = maskInput();
    const auto bytes = input.message->data->getData();
    auto* base = const_cast<std::uint8_t*>(bytes.data());
    const cv::Mat coefficientsHalf(Prototypes, 80 * 80, CV_16F, base + input.message->tensors[0].offset);
    const cv::Mat prototypesHalf(Prototypes, Grid * Grid, CV_16F, base + input.message->tensors[1].offset);
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    constexpr int Size = 640, Scale = Size / Grid;
    cv::Mat coefficients32, prototypes32, resized;
    // Row-major storage makes each row of masks one contiguous 160 x 160 plane, which is what
    // allows a cv::Mat to be laid over it below.
    RowMajor coefficients(Instances, Prototypes), masks(Instances, Grid * Grid);
    std::vector<std::uint8_t> out;
    for(auto _ : state) {
        coefficientsHalf.convertTo(coefficients32, CV_32F);
        prototypesHalf.convertTo(prototypes32, CV_32F);
        for(int i = 0; i < Instances; ++i) {
            const auto& c = input.candidates[static_cast<std::size_t>(i)];
            // Gathers one coefficient per prototype from the instance's cell: row 12, column 5 is
            // column 12 * 80 + 5 = 965 of the flattened layer.
            for(int p = 0; p < Prototypes; ++p) coefficients(i, p) = coefficients32.at<float>(p, c.row * 80 + c.column);
        }
        const Eigen::Map<const RowMajor> prototypes(prototypes32.ptr<float>(), Prototypes, Grid * Grid);
        // 100 x 32 times 32 x 25,600 gives one flattened mask per row. noalias writes straight
        // into masks without a temporary, which is valid because masks is not an operand.
        masks.noalias() = coefficients * prototypes;
        // 255 marks a pixel no instance has claimed. The image starts afresh in each pass because
        // the claim test below depends on it.
        cv::Mat instances(Size, Size, CV_8UC1, cv::Scalar(255));
        for(int i = 0; i < Instances; ++i) {
            const auto& c = input.candidates[static_cast<std::size_t>(i)];
            // The box is rounded outwards to whole pixels: 10.3 to 50.6 becomes 10 to 51.
            const int x0 = static_cast<int>(std::floor(c.xmin)), y0 = static_cast<int>(std::floor(c.ymin));
            const int x1 = std::min(Size, static_cast<int>(std::ceil(c.xmax))), y1 = std::min(Size, static_cast<int>(std::ceil(c.ymax)));
            const int gx0 = x0 / Scale, gy0 = y0 / Scale;
            // Pixels 10 to 51 become grid cells 2 to 12 at scale 4. The lower bound of one cell
            // keeps the rectangle from being empty, which cv::resize would reject.
            const int gx1 = std::max(gx0 + 1, std::min(Grid, x1 / Scale)), gy1 = std::max(gy0 + 1, std::min(Grid, y1 / Scale));
            const cv::Mat mask(Grid, Grid, CV_32F, masks.row(i).data());
            cv::resize(mask(cv::Rect(gx0, gy0, gx1 - gx0, gy1 - gy0)), resized, cv::Size(x1 - x0, y1 - y0), 0, 0, cv::INTER_LINEAR);
            cv::Mat target = instances(cv::Rect(x0, y0, x1 - x0, y1 - y0));
            // target is a view, so this writes into instances. Only pixels still at 255 are taken,
            // so the earlier instance wins an overlap. Cutting the raw value at zero equals
            // cutting its sigmoid at 0.5.
            target.setTo(cv::Scalar(i), (resized > 0.0f) & (target == 255));
        }
        out.assign(instances.datastart, instances.dataend);
        benchmark::DoNotOptimize(out.data());
    }
    // The two masks should agree but for pixels whose value lies within rounding of zero.
    zel::DetectionParserProperties properties;
    properties.parser.strides = {8};
    zel::ImgDetections detections;
    utils::createImgDetections(input.candidates, detections, Size, Size, utils::BoxUnits::Pixels);
    utils::segmentationDecode(*input.message, input.candidates, {{80, 80}}, detections, properties, {Size, Size}, quietLogger());
    const auto ours = detections.getData();
    // If the sizes differ, the count starts at the full 409,600 pixels of the baseline, so a
    // missing or short mask cannot look like a near match.
    std::size_t different = ours.size() == out.size() ? 0 : out.size();
    for(std::size_t i = 0; i < std::min(ours.size(), out.size()); ++i) different += ours[i] != out[i] ? 1 : 0;
    // The count is reported next to the timing and does not fail the run. It is worked out after
    // the timed loop, from the last pass's mask.
    state.counters["different_pixels"] = static_cast<double>(different);
}
BENCHMARK(masksBaseline)->Name("masks.proto160/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
