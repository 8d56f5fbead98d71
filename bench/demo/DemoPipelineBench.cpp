// What the demo (scripts/demo.sh) costs the host for each frame it shows, the way the main example
// runs it: the colour frame (640 x 400 BGR), the depth frame (640 x 400, millimetres) and the
// detections arrive as stream packets and are parsed, each goes through the two host queues it
// passes (the example's output queue, then the visualizer topic's), the host PointCloud node turns
// the depth into points, and the visualizer makes the protobuf form of the four messages it
// publishes. The pictures are the emulator's room scene, so the point cloud sees the valid and the
// empty pixels the demo has.
//
// demo.pipeline.cpu/ours against /baseline: the same bytes copied out of the packets and into the
//   published messages with memcpy, the same hops through a mutex-guarded std::deque, and the
//   points made by cv::rgbd::depthTo3d and compacted to the valid ones. Multiplied by the frame
//   rate (30 per second in the demo) the time per frame is the demo's CPU time per second on the host.
// demo.stage.{parse,queues,pointcloud,publish}/absolute: each of our stages alone, to show which
//   takes most.
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/rgbd.hpp>

#include "pipeline/node/host/pointcloud/PointCloudEngine.hpp"
#include "scene/Scene.hpp"
#include "zelvio/pipeline/MessageQueue.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"
#include "zelvio/pipeline/datatype/StreamMessageParser.hpp"

namespace {

constexpr int Width = 640, Height = 400;

// The demo's view: a 72-degree lens on the rig's centre, looking at the room 1 s into the scene.
zel::emulator::PinholeCamera demoCamera() {
    zel::emulator::PinholeCamera camera;
    camera.width = Width;
    camera.height = Height;
    camera.fx = camera.fy = Width / 2.0 / std::tan(36.0 * 3.14159265358979323846 / 180.0);
    camera.cx = (Width - 1) / 2.0;
    camera.cy = (Height - 1) / 2.0;
    return camera;
}

// One frame set as the device sends it: payload bytes followed by the metadata trailer.
struct DemoPackets {
    std::vector<std::uint8_t> colour;
    std::vector<std::uint8_t> depth;
    std::vector<std::uint8_t> detections;
    // The payload bytes at the start of each packet.
    std::size_t colourPayload = 0, depthPayload = 0;
    cv::Mat depthMat;  // the depth picture, for the baseline's depthTo3d
};

template <typename Message>
std::vector<std::uint8_t> packet(const Message& message) {
    const auto payload = message.getData();
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    const auto trailer = zel::StreamMessageParser::serializeMetadata(message);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    return bytes;
}

const DemoPackets& demoPackets() {
    static const DemoPackets packets = [] {
        using zel::emulator::Scene;
        using zel::emulator::SceneLayout;
        const auto camera = demoCamera();
        const double t = 1.0;
        DemoPackets p;
        zel::ImgFrame colour;
        colour.setCvFrame(Scene::render(camera, t, SceneLayout::Room), zel::ImgFrame::Type::BGR888i);
        colour.setSequenceNum(30);
        p.colour = packet(colour);
        p.colourPayload = colour.getData().size();

        // Depth as the stereo matcher leaves it: the room's distances, with the invalid band of a
        // 640-pixel matcher's left border (no match there) set to 0.
        p.depthMat.create(Height, Width, CV_16UC1);
        for(int v = 0; v < Height; ++v) {
            for(int u = 0; u < Width; ++u) {
                const double metres = Scene::depthAt(camera, t, u, v, SceneLayout::Room);
                p.depthMat.at<std::uint16_t>(v, u) = u < 48 ? 0 : static_cast<std::uint16_t>(std::lround(metres * 1000.0));
            }
        }
        zel::ImgFrame depth;
        depth.setType(zel::ImgFrame::Type::RAW16).setSize(Width, Height).setStride(Width * 2);
        depth.setData(std::vector<std::uint8_t>(p.depthMat.datastart, p.depthMat.dataend));
        depth.setSequenceNum(30);
        p.depth = packet(depth);
        p.depthPayload = depth.getData().size();

        zel::ImgDetections detections;
        for(const auto& object : Scene::objects(SceneLayout::Room, t)) {
            zel::ImgDetection d;
            d.label = static_cast<std::uint32_t>(object.label);
            d.confidence = 0.9f;
            d.setOuterBoundingBox(0.1f * d.label, 0.2f, 0.1f * d.label + 0.2f, 0.5f);
            detections.detections.push_back(d);
        }
        detections.setSequenceNum(30);
        p.detections = packet(detections);
        return p;
    }();
    return packets;
}

zel::engine::PointCloudEngine demoEngine() {
    const auto camera = demoCamera();
    zel::engine::PointCloudEngine engine;
    engine.setIntrinsics(static_cast<float>(camera.fx), static_cast<float>(camera.fy), static_cast<float>(camera.cx), static_cast<float>(camera.cy), Width, Height);
    return engine;
}

// Our stages, as the demo runs them.
struct OurStages {
    zel::engine::PointCloudEngine engine = demoEngine();
    std::vector<zel::Point3f> points;
    std::shared_ptr<zel::MessageQueue> outputQueue = std::make_shared<zel::MessageQueue>(4, false);
    std::shared_ptr<zel::MessageQueue> topicQueue = std::make_shared<zel::MessageQueue>(16, false);

    std::vector<std::shared_ptr<zel::ADatatype>> parse(const DemoPackets& p) {
        return {zel::StreamMessageParser::parseMessage(p.colour.data(), p.colour.size()),
                zel::StreamMessageParser::parseMessage(p.depth.data(), p.depth.size()),
                zel::StreamMessageParser::parseMessage(p.detections.data(), p.detections.size())};
    }
    // The example takes each message from its output queue and sends it into the topic's queue,
    // whose publish thread takes it again.
    void hop(const std::shared_ptr<zel::ADatatype>& message) {
        outputQueue->send(message);
        topicQueue->send(outputQueue->tryGet());
        benchmark::DoNotOptimize(topicQueue->tryGet());
    }
    // The host PointCloud node's work for one depth frame: the points, their bytes, the message.
    std::shared_ptr<zel::PointCloudData> pointCloud(const zel::ImgFrame& depth) {
        engine.computeDepthOnly(depth.getData(), nullptr, false, points);
        std::vector<std::uint8_t> bytes(points.size() * sizeof(zel::Point3f));
        std::memcpy(bytes.data(), points.data(), bytes.size());
        auto cloud = std::make_shared<zel::PointCloudData>();
        cloud->setSize(static_cast<unsigned>(points.size()), 1);
        cloud->setData(std::move(bytes));
        cloud->setBufferMetadataFrom(&depth);
        return cloud;
    }
    void publish(const std::vector<std::shared_ptr<zel::ADatatype>>& messages) {
        for(const auto& message : messages) {
            const auto* proto = dynamic_cast<const zel::ProtoSerializable*>(message.get());
            const auto bytes = proto->serializeProto(false);
            benchmark::DoNotOptimize(bytes.data());
        }
    }
};

void ours(benchmark::State& state) {
    const auto& packets = demoPackets();
    OurStages stages;
    for(auto _ : state) {
        auto messages = stages.parse(packets);
        for(const auto& m : messages) stages.hop(m);
        auto cloud = stages.pointCloud(static_cast<const zel::ImgFrame&>(*messages[1]));
        stages.hop(cloud);
        messages.push_back(cloud);
        stages.publish(messages);
    }
}

// The same work in plain form.
struct PlainHop {
    std::mutex mutex;
    std::deque<std::shared_ptr<std::vector<std::uint8_t>>> queue;
    void pass(const std::shared_ptr<std::vector<std::uint8_t>>& message) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(message);
        }
        std::lock_guard<std::mutex> lock(mutex);
        benchmark::DoNotOptimize(queue.front().get());
        queue.pop_front();
    }
};

std::shared_ptr<std::vector<std::uint8_t>> copyPayload(const std::vector<std::uint8_t>& packet, std::size_t payload) {
    return std::make_shared<std::vector<std::uint8_t>>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(payload));
}

void baseline(benchmark::State& state) {
    const auto& packets = demoPackets();
    const auto camera = demoCamera();
    const cv::Mat k(cv::Matx33d(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1));
    PlainHop hops[2];
    cv::Mat dense;
    for(auto _ : state) {
        std::vector<std::shared_ptr<std::vector<std::uint8_t>>> messages{
            copyPayload(packets.colour, packets.colourPayload), copyPayload(packets.depth, packets.depthPayload),
            // Detections are all metadata: a plain reader takes the whole packet.
            copyPayload(packets.detections, packets.detections.size())};
        for(const auto& m : messages) {
            hops[0].pass(m);
            hops[1].pass(m);
        }
        const cv::Mat depth(Height, Width, CV_16UC1, messages[1]->data());
        cv::rgbd::depthTo3d(depth, k, dense);
        // The valid points (depthTo3d marks the others NaN), packed into the message's bytes.
        auto cloud = std::make_shared<std::vector<std::uint8_t>>(dense.total() * sizeof(cv::Point3f));
        auto* out = reinterpret_cast<cv::Point3f*>(cloud->data());
        std::size_t kept = 0;
        for(int v = 0; v < dense.rows; ++v) {
            const auto* row = dense.ptr<cv::Point3f>(v);
            for(int u = 0; u < dense.cols; ++u) {
                if(!std::isnan(row[u].z)) out[kept++] = row[u];
            }
        }
        cloud->resize(kept * sizeof(cv::Point3f));
        hops[0].pass(cloud);
        hops[1].pass(cloud);
        messages.push_back(cloud);
        for(const auto& m : messages) {
            std::vector<std::uint8_t> published(m->size() + 64);
            std::memcpy(published.data() + 64, m->data(), m->size());
            benchmark::DoNotOptimize(published.data());
        }
    }
}

void stageParse(benchmark::State& state) {
    const auto& packets = demoPackets();
    OurStages stages;
    for(auto _ : state) benchmark::DoNotOptimize(stages.parse(packets));
}

void stageQueues(benchmark::State& state) {
    OurStages stages;
    const auto messages = stages.parse(demoPackets());
    const auto cloud = stages.pointCloud(static_cast<const zel::ImgFrame&>(*messages[1]));
    for(auto _ : state) {
        for(const auto& m : messages) stages.hop(m);
        stages.hop(cloud);
    }
}

void stagePointCloud(benchmark::State& state) {
    OurStages stages;
    const auto messages = stages.parse(demoPackets());
    for(auto _ : state) benchmark::DoNotOptimize(stages.pointCloud(static_cast<const zel::ImgFrame&>(*messages[1])));
}

void stagePublish(benchmark::State& state) {
    OurStages stages;
    auto messages = stages.parse(demoPackets());
    messages.push_back(stages.pointCloud(static_cast<const zel::ImgFrame&>(*messages[1])));
    for(auto _ : state) stages.publish(messages);
}

}  // namespace

BENCHMARK(ours)->Name("demo.pipeline.cpu/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(baseline)->Name("demo.pipeline.cpu/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(stageParse)->Name("demo.stage.parse/absolute")->Unit(benchmark::kMicrosecond);
BENCHMARK(stageQueues)->Name("demo.stage.queues/absolute")->Unit(benchmark::kMicrosecond);
BENCHMARK(stagePointCloud)->Name("demo.stage.pointcloud/absolute")->Unit(benchmark::kMicrosecond);
BENCHMARK(stagePublish)->Name("demo.stage.publish/absolute")->Unit(benchmark::kMicrosecond);
