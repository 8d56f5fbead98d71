// Parser decoders against baselines on the same data:
//   nms.8400            suppression of 8,400 candidates against cv::dnn::NMSBoxes (ratio <= 1);
//   yolo.decode.8400    a TLBR FP16 1 x 84 x 8400 decode against converting the tensor from CV_16F (<= 3);
//   seg.argmax.21x512x512  the class mask against cv::reduceArgMax over the classes (<= 1);
//   masks.proto160      100 instance masks over 160 x 160 prototypes against one batched Eigen product (<= 1.5).
#include <benchmark/benchmark.h>

#include <random>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "parsers/ParserFixtures.hpp"
#include "pipeline/node/host/detection/DetectionParserUtils.hpp"
#include "pipeline/node/host/segmentation/SegmentationParserUtils.hpp"

namespace {

using namespace zel::test;
namespace utils = zel::utilities::DetectionParserUtils;
namespace seg = zel::utilities::SegmentationParserUtils;

spdlog::logger& quietLogger() {
    static CapturingLogger log;
    log.logger.set_level(spdlog::level::off);
    return log.logger;
}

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
        rects.emplace_back(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin);
        scores.push_back(b.confidence);
    }
    for(auto _ : state) {
        std::vector<int> kept;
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
        if(c < 4) return 1.0f + low(random);
        if(x % 168 == 0) return 0.9f;
        return low(random);
    });
    return builder.make(std::make_pair(640U, 640U));
}

void yoloOurs(benchmark::State& state) {
    auto message = yoloOutput();
    zel::DetectionParserProperties properties;
    properties.parser.classes = 79;
    properties.parser.coordinates = 4;
    properties.parser.strides = {8};
    properties.parser.confidenceThreshold = 0.5f;
    properties.parser.iouThreshold = 0.5f;
    for(auto _ : state) {
        zel::ImgDetections detections;
        utils::decodeTLBR(*message, detections, properties, {640, 640}, quietLogger());
        if(detections.detections.empty()) state.SkipWithError("nothing decoded");
        benchmark::DoNotOptimize(detections);
    }
}
BENCHMARK(yoloOurs)->Name("yolo.decode.8400/ours")->Unit(benchmark::kMillisecond);

void yoloBaseline(benchmark::State& state) {
    auto message = yoloOutput();
    const auto bytes = message->data->getData();
    const cv::Mat half(84, 8400, CV_16F, const_cast<std::uint8_t*>(bytes.data()) + message->tensors[0].offset);
    cv::Mat widened;
    for(auto _ : state) {
        half.convertTo(widened, CV_32F);
        benchmark::DoNotOptimize(widened.data);
    }
}
BENCHMARK(yoloBaseline)->Name("yolo.decode.8400/baseline")->Unit(benchmark::kMillisecond);

cv::Mat segmentationScores() {
    cv::Mat scores(21, 512 * 512, CV_32F);
    cv::randu(scores, 0.0f, 1.0f);
    return scores;
}

void argmaxOurs(benchmark::State& state) {
    const cv::Mat scores = segmentationScores();
    MessageBuilder builder;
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
        cv::reduceArgMax(scores, indices, 0);
        benchmark::DoNotOptimize(indices.data);
    }
}
BENCHMARK(argmaxBaseline)->Name("seg.argmax.21x512x512/baseline")->Unit(benchmark::kMillisecond);

constexpr int Prototypes = 32;
constexpr int Grid = 160;
constexpr int Instances = 100;

// Mask coefficients on one 80 x 80 layer at stride 8 (a 640 x 640 input), 32 prototypes of 160 x 160,
// and 100 detections of 40 to 200 pixels spread over the image.
struct MaskInput {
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
    std::uniform_real_distribution<float> position(0.0f, 440.0f);
    std::uniform_real_distribution<float> extent(40.0f, 200.0f);
    for(int i = 0; i < Instances; ++i) {
        utils::DetectionCandidate c;
        c.xmin = position(random);
        c.ymin = position(random);
        c.xmax = c.xmin + extent(random);
        c.ymax = c.ymin + extent(random);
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
        utils::createImgDetections(input.candidates, detections, 640, 640, utils::BoxUnits::Pixels);
        utils::segmentationDecode(*input.message, input.candidates, {{80, 80}}, detections, properties, {640, 640}, quietLogger());
        benchmark::DoNotOptimize(detections.getData().data());
    }
}
BENCHMARK(masksOurs)->Name("masks.proto160/ours")->Unit(benchmark::kMillisecond);

void masksBaseline(benchmark::State& state) {
    std::mt19937 random(4);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    RowMajor prototypes(Grid * Grid, Prototypes);
    Eigen::MatrixXf coefficients(Prototypes, Instances);
    for(Eigen::Index i = 0; i < prototypes.size(); ++i) prototypes.data()[i] = value(random);
    for(Eigen::Index i = 0; i < coefficients.size(); ++i) coefficients.data()[i] = value(random);
    Eigen::MatrixXf masks(Grid * Grid, Instances);
    for(auto _ : state) {
        masks.noalias() = prototypes * coefficients;
        benchmark::DoNotOptimize(masks.data());
    }
}
BENCHMARK(masksBaseline)->Name("masks.proto160/baseline")->Unit(benchmark::kMillisecond);

}  // namespace
