// parser.mlsd.order: bringing a (1, 256, 256, 16) NHWC float tensor to NCHW as the M-LSD parser does,
// against cv::transpose of the same (pixels x channels) matrix into a buffer of its own: the same
// move of every element (both sides also restore the input from a kept copy each pass).
// parser.classification.1000: one classification loop step (layer resolution, checks, softmax,
// ranked message, input metadata) on a 1000-class FP16 tensor, against the decoding utility alone.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "beta/engine/ClassificationEngine.hpp"
#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/pipeline/datatype/NNData.hpp"

namespace {

using namespace zel;

// Makes 1 x 256 x 256 x 16 = 1,048,576 values. The seed is fixed, so both order benchmarks start
// from equal tensors.
xt::xarray<float> nhwcTensor() {
    xt::xarray<float> tensor = xt::zeros<float>({std::size_t{1}, std::size_t{256}, std::size_t{256}, std::size_t{16}});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for(auto& v : tensor) v = value(random);
    return tensor;
}

void orderOurs(benchmark::State& state) {
    const auto kept = nhwcTensor();
    xt::xarray<float> tensor = kept;
    for(auto _ : state) {
        // Restoring has to come before each conversion: a tensor left in NCHW by the last pass
        // would otherwise be read as NHWC.
        tensor = kept;
        convertStorageOrder(tensor, TensorInfo::StorageOrder::NHWC, TensorInfo::StorageOrder::NCHW);
        benchmark::DoNotOptimize(tensor.data());
    }
}

void orderBaseline(benchmark::State& state) {
    const auto kept = nhwcTensor();
    xt::xarray<float> tensor = kept;
    // With a batch of one, the tensor is a matrix of 65,536 pixel rows by 16 channel columns, and
    // its transpose is the NCHW order. The value at y = 1, x = 2, channel 3 belongs to pixel 258:
    // it moves from index 258 * 16 + 3 = 4131 to 3 * 65536 + 258 = 196,866.
    const int pixels = static_cast<int>(kept.shape()[1] * kept.shape()[2]);
    const int channels = static_cast<int>(kept.shape()[3]);
    // Already has the transposed shape and type, so cv::transpose writes into this buffer on every
    // pass without allocating.
    cv::Mat target(channels, pixels, CV_32F);
    for(auto _ : state) {
        // The transpose leaves its input alone; this copy is here so that both sides pay for the
        // same restore.
        tensor = kept;
        cv::transpose(cv::Mat(pixels, channels, CV_32F, tensor.data()), target);
        benchmark::DoNotOptimize(target.data);
    }
}

std::shared_ptr<NNData> scores() {
    auto data = std::make_shared<NNData>();
    TensorInfo info;
    info.name = "logits";
    info.dims = {1, 1000};
    info.numDimensions = 2;
    info.dataType = TensorInfo::DataType::FP16;
    info.order = TensorInfo::StorageOrder::NC;
    // Strides are in bytes: 2 for one FP16 score and 1000 * 2 = 2000 for the row.
    info.strides = {2000, 2};
    // The returned view points into the message's own storage, so the copies below fill the tensor
    // directly.
    auto bytes = data->emplaceTensor(info);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-5.0f, 5.0f);
    for(std::size_t i = 0; i < 1000; ++i) {
        const auto half = NNData::fp32_to_fp16(value(random));
        std::memcpy(bytes.data() + 2 * i, &half, 2);
    }
    ImgTransformation transformation;
    transformation.setSourceSize(224, 224).setSize(224, 224);
    data->transformation = transformation;
    return data;
}

// One name per score, class0 to class999; the count has to follow the 1000 columns of the tensor
// from scores().
std::vector<std::string> classNames() {
    std::vector<std::string> names;
    for(int i = 0; i < 1000; ++i) names.push_back("class" + std::to_string(i));
    return names;
}

void classificationOurs(benchmark::State& state) {
    beta::ClassificationParserProperties properties;
    properties.classes = classNames();
    properties.nClasses = 1000;
    const auto input = scores();
    // Built once and kept across passes, so its construction is not timed.
    beta::engine::LoopState<beta::engine::ClassificationEngine> loop(properties);
    for(auto _ : state) benchmark::DoNotOptimize(loop.process(properties, input, {}));
}

void classificationBaseline(benchmark::State& state) {
    using beta::utilities::ClassificationUtils;
    const auto names = classNames();
    const auto input = scores();
    for(auto _ : state) {
        // The name has to equal the one scores() gives its tensor, as the lookup goes by name.
        const auto values = ClassificationUtils::getFlattenedTensorData(*input, "logits");
        benchmark::DoNotOptimize(ClassificationUtils::createClassificationMessage(names, ClassificationUtils::computeClassificationScores(values, false)));
    }
}

}  // namespace

BENCHMARK(orderOurs)->Name("parser.mlsd.order/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(orderBaseline)->Name("parser.mlsd.order/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(classificationOurs)->Name("parser.classification.1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(classificationBaseline)->Name("parser.classification.1000/baseline")->Unit(benchmark::kMicrosecond);
