// map2d.visualize.640x480: a Map2D's colour frame against OpenCV bringing the same values to bytes
// (cv::Mat::convertTo, scaled by 255) and colouring them with cv::applyColorMap's plasma map. beta.serialize: the metadata of a 1,000-keypoint message
// against libnop writing a mirror structure of the same members into the writer the message uses.
#include <benchmark/benchmark.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/Keypoints.hpp"
#include "zelvio/pipeline/datatype/Map2D.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace {

// The two sides of a pair read the same constants, so a change here keeps their work equal. The
// 640x480 in the registered names is plain text and does not follow.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKeypoints = 1000;

// The fixed seed makes each call return the same 307,200 values in [0, 1), so the two
// visualisation benchmarks colour the same picture.
std::vector<float> normalisedValues() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> values(static_cast<std::size_t>(kWidth) * kHeight);
    for(auto& v : values) v = value(rng);
    return values;
}

void map2dVisualizeOurs(benchmark::State& state) {
    const zel::beta::Map2D map(normalisedValues(), kWidth, kHeight);
    for(auto _ : state) {
        auto result = map.getVisualizationMessage();
        benchmark::DoNotOptimize(std::get<1>(result)->getData().data());
    }
}

void map2dVisualizeBaseline(benchmark::State& state) {
    auto values = normalisedValues();
    // The matrix borrows the vector's buffer without copying it, so values must stay alive and
    // keep its size until the loop ends.
    const cv::Mat map(kHeight, kWidth, CV_32FC1, values.data());
    for(auto _ : state) {
        // Declared inside the loop so that each pass allocates both buffers; outside it, OpenCV
        // would find the right size already there and reuse them.
        cv::Mat scaled, bgr;
        // The conversion rounds to the nearest integer and saturates: 0.999 becomes 254.7 and is
        // stored as 255.
        map.convertTo(scaled, CV_8U, 255.0);
        cv::applyColorMap(scaled, bgr, cv::COLORMAP_PLASMA);
        benchmark::DoNotOptimize(bgr.data);
    }
}

struct Stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    // The macro lists what libnop writes, and in which order; a member left out of the list would
    // not reach the bytes.
    NOP_STRUCTURE(Stamp, sec, nsec);
};
struct Xyz {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    NOP_STRUCTURE(Xyz, x, y, z);
};
struct MirrorKeypoint {
    Xyz imageCoordinates;
    float confidence = 0.0f;
    std::uint32_t label = 0;
    std::string labelName;
    NOP_STRUCTURE(MirrorKeypoint, imageCoordinates, confidence, label, labelName);
};
struct MirrorList {
    std::vector<MirrorKeypoint> keypoints;
    std::vector<std::array<std::uint32_t, 2>> edges;
    NOP_STRUCTURE(MirrorList, keypoints, edges);
};
struct MirrorKeypoints {
    std::int64_t sequenceNum = 0;
    Stamp ts, tsDevice;
    // The baseline leaves this and the transformation empty, so each is written as a mere empty
    // marker. Filling one would add to the timed work.
    std::optional<Stamp> tsSystem;
    std::optional<zel::ImgTransformation> transformation;
    MirrorList list;
    NOP_STRUCTURE(MirrorKeypoints, sequenceNum, ts, tsDevice, tsSystem, transformation, list);
};

// Wraps at 997 to stay in [0, 1): 996 gives 0.999, 997 gives 0 and 1001 gives 4 / 997, about
// 0.004.
float fraction(int i) {
    return static_cast<float>(i % 997) / 997.0f;
}

void betaSerializeOurs(benchmark::State& state) {
    zel::beta::Keypoints message;
    std::vector<zel::Keypoint> keypoints(kKeypoints);
    std::vector<zel::Edge> edges;
    for(int i = 0; i < kKeypoints; ++i) {
        keypoints[i].imageCoordinates = zel::Point3f(fraction(i), fraction(i + 1), 0.0f);
        keypoints[i].confidence = fraction(i + 2);
        keypoints[i].label = static_cast<std::uint32_t>(i);
        keypoints[i].labelName = "joint";
        // Links each keypoint to the one before it: i = 1 adds {0, 1}, and 1000 keypoints give 999
        // edges whose indices all exist.
        if(i > 0) edges.push_back({static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i)});
    }
    message.setKeypoints(keypoints, edges);
    std::vector<std::uint8_t> metadata;
    zel::DatatypeEnum datatype{};
    for(auto _ : state) {
        message.serialize(metadata, datatype);
        benchmark::DoNotOptimize(metadata.data());
    }
}

void betaSerializeBaseline(benchmark::State& state) {
    MirrorKeypoints mirror;
    mirror.list.keypoints.resize(kKeypoints);
    for(int i = 0; i < kKeypoints; ++i) {
        auto& k = mirror.list.keypoints[i];
        // These values have to match the ones in betaSerializeOurs. Even the labels matter, as
        // libnop stores small integers in fewer bytes: label 5 takes one, label 999 three.
        k.imageCoordinates = {fraction(i), fraction(i + 1), 0.0f};
        k.confidence = fraction(i + 2);
        k.label = static_cast<std::uint32_t>(i);
        k.labelName = "joint";
        if(i > 0) mirror.list.edges.push_back({static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i)});
    }
    std::vector<std::uint8_t> metadata;
    for(auto _ : state) {
        // A serializer per pass starts each write with a new writer instead of adding to the
        // previous bytes.
        nop::Serializer<zel::utility::VectorWriter> serializer;
        serializer.Write(mirror);
        metadata = serializer.writer().take();
        benchmark::DoNotOptimize(metadata.data());
    }
}

}  // namespace

BENCHMARK(map2dVisualizeOurs)->Name("map2d.visualize.640x480/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(map2dVisualizeBaseline)->Name("map2d.visualize.640x480/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(betaSerializeOurs)->Name("beta.serialize/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(betaSerializeBaseline)->Name("beta.serialize/baseline")->Unit(benchmark::kMicrosecond);
