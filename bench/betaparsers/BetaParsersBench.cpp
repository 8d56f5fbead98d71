// xfeat.match.4096: the mono parser's matching step (mutual best dot product of unit descriptors) on
// two sets of 4096 keypoints against cv::BFMatcher(NORM_L2, crossCheck) on the same descriptors; the
// two must give the same pairs, checked once before timing. xfeat.match.16384: the same at 16,384
// keypoints a side, where the matcher forms its similarities a tile at a time and holds N + M
// maxima instead of the N x M matrix (2 GiB of doubles at this size). scrfd.parse.640: one SCRFD run step at
// 640 x 640 (three strides, two anchors, about 2000 candidates above the threshold) against
// cv::dnn::NMSBoxes on the same decoded candidates; scrfd.decode.640 times the step's decoding alone
// (all candidates below the threshold) for the report.
#include <cstring>
#include <map>
#include <random>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/features2d.hpp>

#include "beta/decoding/ScrfdDecoding.hpp"
#include "zelvio/beta/utilities/XFeatUtils.hpp"

namespace {

using namespace zel;
using beta::utilities::XFeatUtils;

struct Sets {
    XFeatUtils::XFeatResult reference, target;
    cv::Mat referenceMat, targetMat;
};

XFeatUtils::XFeatResult unitRows(const cv::Mat& mat, cv::Mat& asFloat) {
    XFeatUtils::XFeatResult result;
    result.descriptorSize = static_cast<std::uint64_t>(mat.cols);
    asFloat.create(mat.rows, mat.cols, CV_32F);
    for(int i = 0; i < mat.rows; ++i) {
        const double norm = cv::norm(mat.row(i));
        for(int c = 0; c < mat.cols; ++c) {
            const double value = mat.at<float>(i, c) / norm;
            result.descriptors.push_back(value);
            asFloat.at<float>(i, c) = static_cast<float>(value);
        }
        result.positions.emplace_back(static_cast<float>(i), 0.0f);
        result.scores.push_back(1.0f);
    }
    return result;
}

// The two sets of `keypoints` random unit descriptors of 64 values; made once per size (the
// benchmarks run one at a time).
const Sets& sets(int keypoints) {
    static std::map<int, Sets> made;
    auto found = made.find(keypoints);
    if(found == made.end()) {
        Sets out;
        cv::Mat a(keypoints, 64, CV_32F), b(keypoints, 64, CV_32F);
        cv::theRNG().state = 6;
        cv::randu(a, -1.0, 1.0);
        cv::randu(b, -1.0, 1.0);
        out.reference = unitRows(a, out.referenceMat);
        out.target = unitRows(b, out.targetMat);
        found = made.emplace(keypoints, std::move(out)).first;
    }
    return found->second;
}

bool samePairs(const Sets& s) {
    const auto ours = XFeatUtils::matchResults(s.reference, s.target, -1.0);
    std::vector<cv::DMatch> matches;
    cv::BFMatcher(cv::NORM_L2, true).match(s.referenceMat, s.targetMat, matches);
    if(matches.size() != ours.referencePoints.size()) return false;
    for(std::size_t i = 0; i < matches.size(); ++i) {
        // Positions carry the keypoint index in x.
        if(ours.referencePoints[i].first != static_cast<float>(matches[i].queryIdx)) return false;
        if(ours.targetPoints[i].first != static_cast<float>(matches[i].trainIdx)) return false;
    }
    return true;
}

void xfeatOurs(benchmark::State& state, int keypoints) {
    const auto& s = sets(keypoints);
    if(!samePairs(s)) {
        state.SkipWithError("the matcher's pairs differ from BFMatcher's");
        return;
    }
    for(auto _ : state) benchmark::DoNotOptimize(XFeatUtils::matchResults(s.reference, s.target, -1.0));
}

void xfeatBaseline(benchmark::State& state, int keypoints) {
    const auto& s = sets(keypoints);
    const cv::BFMatcher matcher(cv::NORM_L2, true);
    std::vector<cv::DMatch> matches;
    for(auto _ : state) {
        matcher.match(s.referenceMat, s.targetMat, matches);
        benchmark::DoNotOptimize(matches.data());
    }
}

constexpr std::uint32_t Side = 640;
const std::int64_t Strides[] = {8, 16, 32};

struct ScrfdInput {
    std::shared_ptr<NNData> data;
    beta::SCRFDParserProperties properties;
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
};

void addTensor(NNData& data, const std::string& name, std::uint32_t rows, std::uint32_t columns, const std::vector<float>& values) {
    TensorInfo info;
    info.name = name;
    info.dataType = TensorInfo::DataType::FP32;
    info.order = TensorInfo::StorageOrder::CHW;
    info.dims = {1, rows, columns};
    info.numDimensions = 3;
    info.strides = {rows * columns * 4, columns * 4, 4};
    const auto bytes = data.emplaceTensor(info);
    std::memcpy(bytes.data(), values.data(), values.size() * 4);
}

// One anchor in eight (about 2100 of 16800) scores 0.5 or above, the others below 0.45 (`quiet`: all 0).
ScrfdInput scrfdInput(bool quiet) {
    ScrfdInput in;
    in.data = std::make_shared<NNData>();
    in.properties.inputSize = {Side, Side};
    in.properties.featStrideFpn = {8, 16, 32};
    in.properties.numAnchors = 2;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> high(0.5f, 1.0f), low(0.0f, 0.45f), distance(0.5f, 4.0f), point(-2.0f, 2.0f);
    for(const std::int64_t stride : Strides) {
        const auto cells = Side / static_cast<std::uint32_t>(stride);
        const std::uint32_t n = cells * cells * 2;
        std::vector<float> scores(n), boxes(n * 4), points(n * 10);
        for(std::uint32_t i = 0; i < n; ++i) {
            const bool candidate = random() % 8 == 0;
            scores[i] = quiet ? 0.0f : (candidate ? high(random) : low(random));
            for(int k = 0; k < 4; ++k) boxes[i * 4 + static_cast<std::uint32_t>(k)] = distance(random);
            for(int k = 0; k < 10; ++k) points[i * 10 + static_cast<std::uint32_t>(k)] = point(random);
            if(scores[i] >= 0.5f) {
                const float cx = static_cast<float>((i / 2) % cells * static_cast<std::uint32_t>(stride));
                const float cy = static_cast<float>((i / 2) / cells * static_cast<std::uint32_t>(stride));
                const float s8 = static_cast<float>(stride);
                const float x1 = cx - boxes[i * 4] * s8, y1 = cy - boxes[i * 4 + 1] * s8;
                const float x2 = cx + boxes[i * 4 + 2] * s8, y2 = cy + boxes[i * 4 + 3] * s8;
                in.boxes.emplace_back(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
                in.scores.push_back(scores[i]);
            }
        }
        const auto tag = std::to_string(stride);
        addTensor(*in.data, "score_" + tag, n, 1, scores);
        addTensor(*in.data, "bbox_" + tag, n, 4, boxes);
        addTensor(*in.data, "kps_" + tag, n, 10, points);
    }
    return in;
}

void scrfdOurs(benchmark::State& state) {
    const auto in = scrfdInput(false);
    beta::decoding::ScrfdDecoding run({});
    beta::SCRFDParserConfig config;
    config.setMaxDetections(5000);
    for(auto _ : state) benchmark::DoNotOptimize(run.decode(*in.data, config, in.properties));
    state.counters["candidates"] = static_cast<double>(in.scores.size());
}

void scrfdBaseline(benchmark::State& state) {
    const auto in = scrfdInput(false);
    std::vector<int> kept;
    for(auto _ : state) {
        cv::dnn::NMSBoxes(in.boxes, in.scores, 0.5f, 0.5f, kept);
        benchmark::DoNotOptimize(kept.data());
    }
}

void scrfdDecodeOnly(benchmark::State& state) {
    const auto in = scrfdInput(true);
    beta::decoding::ScrfdDecoding run({});
    beta::SCRFDParserConfig config;
    for(auto _ : state) benchmark::DoNotOptimize(run.decode(*in.data, config, in.properties));
}

}  // namespace

BENCHMARK_CAPTURE(xfeatOurs, 4096, 4096)->Name("xfeat.match.4096/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(xfeatBaseline, 4096, 4096)->Name("xfeat.match.4096/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(xfeatOurs, 16384, 16384)->Name("xfeat.match.16384/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(xfeatBaseline, 16384, 16384)->Name("xfeat.match.16384/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(scrfdOurs)->Name("scrfd.parse.640/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(scrfdBaseline)->Name("scrfd.parse.640/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(scrfdDecodeOnly)->Name("scrfd.decode.640")->Unit(benchmark::kMicrosecond);
