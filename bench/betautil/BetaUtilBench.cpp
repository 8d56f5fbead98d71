// The decoding utilities' hot paths, each against OpenCV on the same input: NMS over 5000 boxes,
// a 160 -> 640 nearest resize, reading an 84 x 8400 FP16 tensor, FastSAM's 300 masks over the
// whole picture (accumulation, sigmoid, confidence), RF-DETR's merged mask of 100 detections and
// XFeat's matching of two 4096-keypoint sets.
#include <cmath>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "zelvio/beta/utilities/ClassificationUtils.hpp"
#include "zelvio/beta/utilities/DetectionUtils.hpp"
#include "zelvio/beta/utilities/FastSAMUtils.hpp"
#include "zelvio/beta/utilities/MaskUtils.hpp"
#include "zelvio/beta/utilities/RFDETRUtils.hpp"
#include "zelvio/beta/utilities/XFeatUtils.hpp"

namespace {

using namespace zel::beta::utilities;

// The same boxes in the two layouts the two sides take, both as x, y, width, height. Index i means
// the same box in all three vectors, so they have to grow together.
struct Boxes {
    std::vector<std::array<double, 4>> ours;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
};

// Built on the first call and then shared, so both NMS benchmarks see the same boxes. Callers
// fetch the reference before their loop, which keeps the building out of the timing.
const Boxes& randomBoxes() {
    static const Boxes boxes = [] {
        Boxes b;
        std::mt19937 random(1);
        std::uniform_real_distribution<double> position(0, 600), size(10, 80);
        std::uniform_real_distribution<float> score(0, 1);
        for(int i = 0; i < 5000; ++i) {
            // Separate declarators are evaluated from left to right, so the draws have a fixed
            // order. As arguments of one call their order would be up to the compiler, and the
            // boxes with it.
            const double x = position(random), y = position(random), w = size(random), h = size(random);
            b.ours.push_back({x, y, w, h});
            b.rects.emplace_back(x, y, w, h);
            b.scores.push_back(score(random));
        }
        return b;
    }();
    return boxes;
}

void nmsOurs(benchmark::State& state) {
    const auto& b = randomBoxes();
    for(auto _ : state) benchmark::DoNotOptimize(DetectionUtils::nmsBoxes(b.ours, b.scores, 0.3f, 0.5f, 0, 1.0f));
}

void nmsBaseline(benchmark::State& state) {
    const auto& b = randomBoxes();
    std::vector<int> kept;
    for(auto _ : state) {
        // The last two arguments are eta and top_k: 1.0 keeps the overlap threshold constant
        // during the run and 0 sets no limit on the candidates. nmsOurs passes the same two
        // numbers in the opposite order.
        cv::dnn::NMSBoxes(b.rects, b.scores, 0.3f, 0.5f, kept, 1.0f, 0);
        benchmark::DoNotOptimize(kept.data());
    }
}

// Resets OpenCV's shared generator before filling, so the result depends on the size and seed
// alone and not on which benchmarks ran earlier. The new matrix is continuous, which lets callers
// copy it as one range from ptr() to ptr() + total().
cv::Mat randomMat(int rows, int columns, unsigned seed) {
    cv::Mat mat(rows, columns, CV_32F);
    cv::theRNG().state = seed;
    cv::randu(mat, -1.0, 1.0);
    return mat;
}

void resizeOurs(benchmark::State& state) {
    const cv::Mat source = randomMat(160, 160, 2);
    const std::vector<float> values(source.ptr<float>(), source.ptr<float>() + source.total());
    for(auto _ : state) benchmark::DoNotOptimize(MaskUtils::resizeNearest(values, 160, 160, 640, 640));
}

void resizeBaseline(benchmark::State& state) {
    // A new matrix per call, as the resize returns a new list per call.
    const cv::Mat source = randomMat(160, 160, 2);
    for(auto _ : state) {
        cv::Mat target;
        // The explicit size makes OpenCV derive both scale factors, here 640 / 160 = 4, so each
        // source value fills a block of 4 x 4.
        cv::resize(source, target, cv::Size(640, 640), 0, 0, cv::INTER_NEAREST);
        benchmark::DoNotOptimize(target.data);
    }
}

// Both FP16 benchmarks call this with the same fixed seed inside, so they widen the same 84 * 8400
// = 705,600 half floats.
cv::Mat halfTensor() {
    cv::Mat half;
    randomMat(84, 8400, 3).convertTo(half, CV_16F);
    return half;
}

void fp16Ours(benchmark::State& state) {
    const cv::Mat half = halfTensor();
    zel::NNData data;
    zel::TensorInfo info;
    info.name = "output0";
    info.dataType = zel::TensorInfo::DataType::FP16;
    info.order = zel::TensorInfo::StorageOrder::CHW;
    info.dims = {1, 84, 8400};
    info.numDimensions = 3;
    // Byte strides from the outermost dimension inwards: 1,411,200 for the whole tensor, 16,800
    // for a row of 8400 and 2 for one value.
    info.strides = {84 * 8400 * 2, 8400 * 2, 2};
    const auto bytes = data.emplaceTensor(info);
    // The length comes from the destination view, so the dimensions above must describe no more
    // than the 84 x 8400 halves that the matrix holds.
    std::memcpy(bytes.data(), half.data, bytes.size());
    for(auto _ : state) benchmark::DoNotOptimize(ClassificationUtils::getFlattenedTensorData(data, "output0"));
}

void fp16Baseline(benchmark::State& state) {
    // A new matrix per call, as the tensor reader returns a new list per call.
    const cv::Mat half = halfTensor();
    for(auto _ : state) {
        cv::Mat single;
        half.convertTo(single, CV_32F);
        benchmark::DoNotOptimize(single.data);
    }
}

constexpr std::uint64_t Prototypes = 32, ProtoSide = 160, Instances = 300;

void fastsamOurs(benchmark::State& state) {
    // One prototype per row, so the flat copy below holds all 25,600 pixels of the first
    // prototype, then those of the second. The baseline repeats seeds 4 and 5 to get the same
    // inputs.
    const cv::Mat protos = randomMat(Prototypes, ProtoSide * ProtoSide, 4);
    const cv::Mat coefficients = randomMat(Instances, Prototypes, 5);
    const std::vector<float> protoValues(protos.ptr<float>(), protos.ptr<float>() + protos.total());
    const std::vector<float> coefficientValues(coefficients.ptr<float>(), coefficients.ptr<float>() + coefficients.total());
    // Boxes of the whole picture: every pixel of every mask is computed.
    constexpr double Side = static_cast<double>(ProtoSide);
    const std::vector<FastSAMUtils::DetectionRow> rows(Instances, FastSAMUtils::DetectionRow{0, 0, Side, Side, 0.9, 0, 0, 0, 0, 0});
    for(auto _ : state) {
        benchmark::DoNotOptimize(FastSAMUtils::processMasks(rows, coefficientValues, protoValues, Prototypes, ProtoSide, ProtoSide, ProtoSide, ProtoSide, 0.5f));
    }
}

void fastsamBaseline(benchmark::State& state) {
    const cv::Mat protos = randomMat(Prototypes, ProtoSide * ProtoSide, 4);
    const cv::Mat coefficients = randomMat(Instances, Prototypes, 5);
    // Kept outside the loop: the sizes never change, so after the first pass these buffers are
    // reused.
    cv::Mat logits, probability, masks;
    for(auto _ : state) {
        // Logits, their sigmoid and the masks above a confidence of 0.5.
        cv::gemm(coefficients, protos, 1.0, cv::noArray(), 0.0, logits);
        // The sigmoid 1 / (1 + exp(-x)) is built step by step in one buffer. A logit of 0 gives 1,
        // then 2, then 0.5, which the strict comparison below leaves out of the mask.
        cv::exp(-logits, probability);
        probability += 1.0;
        cv::divide(1.0, probability, probability);
        cv::compare(probability, 0.5, masks, cv::CMP_GT);
        benchmark::DoNotOptimize(masks.data);
    }
}

// RF-DETR segmentation: 100 detections with 108 x 108 mask logits each on a 432 x 432 input, boxes
// spread over the picture.
constexpr std::uint64_t Queries = 100, LogitsSide = 108;
// Four times LogitsSide, so enlarging a mask to the input turns each logit cell into a block of 4
// x 4 pixels.
constexpr std::uint32_t InputSide = 432;

// Boxes are centre x, centre y, width and height as fractions of the picture, four values per
// query; logits hold two values per query.
struct RfDetrOutputs {
    ClassificationUtils::ShapedTensorData boxes, logits;
    std::optional<ClassificationUtils::ShapedTensorData> masks;
};

const RfDetrOutputs& rfdetrOutputs() {
    static const RfDetrOutputs outputs = [] {
        RfDetrOutputs o;
        std::mt19937 random(3);
        // A box may reach past the picture: centre 0.2 with a side of 0.5 starts at -0.05. The
        // baseline therefore has to clip its boxes.
        std::uniform_real_distribution<float> centre(0.2f, 0.8f), side(0.1f, 0.5f);
        o.boxes = {std::vector<float>(Queries * 4), {1, Queries, 4}};
        o.logits = {std::vector<float>(Queries * 2, 0.0f), {1, Queries, 2}};
        for(std::uint64_t q = 0; q < Queries; ++q) {
            o.boxes.data[q * 4] = centre(random);
            o.boxes.data[q * 4 + 1] = centre(random);
            o.boxes.data[q * 4 + 2] = side(random);
            o.boxes.data[q * 4 + 3] = side(random);
            // Falls from 5.0 for query 0 to 4.01 for query 99, whose sigmoid is still about 0.98,
            // so all stay far above the 0.5 threshold. No two are equal, and the order by score is
            // the query order in which the baseline hands out pixels.
            o.logits.data[q * 2 + 1] = 5.0f - 0.01f * static_cast<float>(q);
        }
        const cv::Mat masks = randomMat(static_cast<int>(Queries), static_cast<int>(LogitsSide * LogitsSide), 6);
        o.masks = ClassificationUtils::ShapedTensorData{std::vector<float>(masks.ptr<float>(), masks.ptr<float>() + masks.total()), {1, Queries, LogitsSide, LogitsSide}};
        return o;
    }();
    return outputs;
}

void rfdetrOurs(benchmark::State& state) {
    const auto& o = rfdetrOutputs();
    const std::pair<std::uint32_t, std::uint32_t> input{InputSide, InputSide};
    for(auto _ : state) {
        benchmark::DoNotOptimize(RFDETRUtils::computeRfDetrDetections(o.boxes, o.logits, o.masks, 0.5f, 300, {}, 0.5f, input).segmentationMask.data());
    }
}

// Per detection: sigmoid of its logits, kept inside its box, above the confidence, resized to the
// input by nearest neighbour and written where the merged mask is still free.
void rfdetrBaseline(benchmark::State& state) {
    const auto& o = rfdetrOutputs();
    const int side = static_cast<int>(LogitsSide);
    cv::Mat probability, binary, resized, merged, free;
    for(auto _ : state) {
        merged.create(static_cast<int>(InputSide), static_cast<int>(InputSide), CV_8U);
        // create() keeps the old contents when the size is unchanged, so the previous pass must be
        // wiped here. 255 marks a free pixel; the query indices written later stop at 99, and
        // would collide with the marker if Queries grew past 255.
        merged.setTo(255);
        for(std::uint64_t q = 0; q < Queries; ++q) {
            // A view of the 108 * 108 = 11,664 logits of query q. The cast is needed because
            // cv::Mat takes a non-const pointer; the matrix is only read.
            const cv::Mat logits(side, side, CV_32F, const_cast<float*>(o.masks->data.data() + q * LogitsSide * LogitsSide));
            cv::exp(-logits, probability);
            probability += 1.0;
            cv::divide(1.0, probability, probability);
            const float* b = o.boxes.data.data() + q * 4;
            // Turns centre and size into edges on the 108-cell grid, rounding both up; the right
            // and bottom edges are exclusive. Centre 0.5 and width 0.25 give 40.5 and 67.5, so 41
            // and 68: columns 41 to 67.
            const cv::Rect box(cv::Point(static_cast<int>(std::ceil((b[0] - 0.5f * b[2]) * side)), static_cast<int>(std::ceil((b[1] - 0.5f * b[3]) * side))),
                               cv::Point(static_cast<int>(std::ceil((b[0] + 0.5f * b[2]) * side)), static_cast<int>(std::ceil((b[1] + 0.5f * b[3]) * side))));
            // Cleared for each detection, so that cells outside its box count as background and
            // nothing remains of the previous one.
            binary = cv::Mat::zeros(side, side, CV_8U);
            // Clipped to the grid because OpenCV rejects a region outside the matrix. This is a
            // view, and the comparison writes through it into binary only while both regions have
            // the same size and type; a mismatch would allocate a separate matrix and leave binary
            // empty.
            cv::Mat inside = binary(box & cv::Rect(0, 0, side, side));
            cv::compare(probability(box & cv::Rect(0, 0, side, side)), 0.5, inside, cv::CMP_GT);
            cv::resize(binary, resized, merged.size(), 0, 0, cv::INTER_NEAREST);
            // Has to be computed anew before each write. If queries 3 and 7 cover the same pixel,
            // it holds 3 by the time 7 arrives, is no longer 255 and so stays 3.
            cv::compare(merged, 255, free, cv::CMP_EQ);
            merged.setTo(static_cast<double>(q), resized & free);
        }
        benchmark::DoNotOptimize(merged.data);
    }
}

// Divides each row by its length, so that the dot product of two rows is their cosine similarity.
// Rows must not be all zero, or the division gives no usable values. Descriptors are stored row
// after row in double precision, and each position carries its row index in x.
XFeatUtils::XFeatResult unitDescriptors(const cv::Mat& mat) {
    XFeatUtils::XFeatResult result;
    result.descriptorSize = static_cast<std::uint64_t>(mat.cols);
    for(int i = 0; i < mat.rows; ++i) {
        const double norm = cv::norm(mat.row(i));
        for(int c = 0; c < mat.cols; ++c) result.descriptors.push_back(mat.at<float>(i, c) / norm);
        result.positions.emplace_back(static_cast<float>(i), 0.0f);
        result.scores.push_back(1.0f);
    }
    return result;
}

void xfeatOurs(benchmark::State& state) {
    const auto reference = unitDescriptors(randomMat(4096, 64, 6));
    const auto target = unitDescriptors(randomMat(4096, 64, 7));
    for(auto _ : state) benchmark::DoNotOptimize(XFeatUtils::matchResults(reference, target, -1.0));
}

void xfeatBaseline(benchmark::State& state) {
    // The same descriptors in double precision: one product, then row and column maxima.
    const auto reference = unitDescriptors(randomMat(4096, 64, 6));
    const auto target = unitDescriptors(randomMat(4096, 64, 7));
    // Both matrices borrow the descriptor vectors, which therefore have to outlive the loop; gemm
    // only reads them.
    const cv::Mat a(4096, 64, CV_64F, const_cast<double*>(reference.descriptors.data()));
    const cv::Mat b(4096, 64, CV_64F, const_cast<double*>(target.descriptors.data()));
    cv::Mat similarity, rowMax, columnMax;
    for(auto _ : state) {
        // The flag transposes b, so 4096 x 64 times 64 x 4096 gives 4096 x 4096 similarities, 128
        // MiB of doubles. Row i, column j is the product of reference i and target j.
        cv::gemm(a, b, 1.0, cv::noArray(), 0.0, similarity, cv::GEMM_2_T);
        // Dimension 1 leaves one maximum per reference descriptor, dimension 0 in the next line
        // one per target.
        cv::reduce(similarity, rowMax, 1, cv::REDUCE_MAX);
        cv::reduce(similarity, columnMax, 0, cv::REDUCE_MAX);
        benchmark::DoNotOptimize(rowMax.data);
        benchmark::DoNotOptimize(columnMax.data);
    }
}

}  // namespace

// The two sides of a pair share the name before the slash, so a filter such as nms.5000 runs both.
// They also share a time unit, which keeps their rows comparable.
BENCHMARK(nmsOurs)->Name("nms.5000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(nmsBaseline)->Name("nms.5000/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(resizeOurs)->Name("resize.nearest.640/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(resizeBaseline)->Name("resize.nearest.640/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(fp16Ours)->Name("tensor.fp16.84x8400/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(fp16Baseline)->Name("tensor.fp16.84x8400/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(fastsamOurs)->Name("fastsam.masks.300/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(fastsamBaseline)->Name("fastsam.masks.300/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(rfdetrOurs)->Name("rfdetr.masks.100/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rfdetrBaseline)->Name("rfdetr.masks.100/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(xfeatOurs)->Name("xfeat.similarity.4096/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(xfeatBaseline)->Name("xfeat.similarity.4096/baseline")->Unit(benchmark::kMillisecond);
