// Builds pipelines from fuzzed node kinds, links and properties and runs them on the emulated
// device's node runners, in process: the host library writes the schema of the chosen nodes and
// links, the input then overwrites bytes of their serialized properties, and the device's node
// graph builds and runs the result for a moment against the built-in device's cameras and
// calibration before it stops. A pipeline the device refuses is an answer; a runner whose thread
// dies (std::terminate), a crash, undefined behaviour or a stop that never returns is a fault.
//
// Input: the node count (1 to 5) and one byte per node choosing its kind; a link count (up to 8)
// and four bytes per link (from node, its output, to node, its input, each taken modulo the
// choices there are); a count of property edits (up to 16) and three bytes per edit (node,
// position within its properties scaled to their length, new value).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Description.hpp"
#include "nodes/DeviceStreams.hpp"
#include "nodes/NodeGraph.hpp"
#include "zelvio/device/PipelineSchema.hpp"
#include "zelvio/pipeline/Pipeline.hpp"
#include "zelvio/pipeline/node/ColorCamera.hpp"
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"
#include "zelvio/pipeline/node/IMU.hpp"
#include "zelvio/pipeline/node/ImageAlign.hpp"
#include "zelvio/pipeline/node/ImageManip.hpp"
#include "zelvio/pipeline/node/MessageDemux.hpp"
#include "zelvio/pipeline/node/MonoCamera.hpp"
#include "zelvio/pipeline/node/ObjectTracker.hpp"
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"
#include "zelvio/pipeline/node/StereoDepth.hpp"
#include "zelvio/pipeline/node/Sync.hpp"
#include "zelvio/pipeline/node/SystemLogger.hpp"
#include "zelvio/pipeline/node/VideoEncoder.hpp"
#include "zelvio/pipeline/node/Warp.hpp"

namespace {

using Maker = std::function<std::shared_ptr<zel::Node>(zel::Pipeline&)>;

template <typename NodeType>
Maker maker() {
    return [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> { return pipeline.create<NodeType>(); };
}

const std::vector<Maker>& kinds() {
    static const std::vector<Maker> table = {
        [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> {
            auto camera = pipeline.create<zel::node::ColorCamera>();
            camera->setBoardSocket(zel::CameraBoardSocket::CAM_A);
            camera->setPreviewSize(64, 48);
            return camera;
        },
        [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> {
            auto camera = pipeline.create<zel::node::MonoCamera>();
            camera->setBoardSocket(zel::CameraBoardSocket::CAM_B);
            return camera;
        },
        [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> {
            auto camera = pipeline.create<zel::node::MonoCamera>();
            camera->setBoardSocket(zel::CameraBoardSocket::CAM_C);
            return camera;
        },
        maker<zel::node::StereoDepth>(),
        maker<zel::node::ImageManip>(),
        maker<zel::node::EdgeDetector>(),
        maker<zel::node::FeatureTracker>(),
        maker<zel::node::VideoEncoder>(),
        maker<zel::node::SpatialLocationCalculator>(),
        maker<zel::node::ObjectTracker>(),
        maker<zel::node::Sync>(),
        maker<zel::node::MessageDemux>(),
        maker<zel::node::IMU>(),
        maker<zel::node::SystemLogger>(),
        maker<zel::node::Warp>(),
        maker<zel::node::ImageAlign>(),
    };
    return table;
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() {
        return at < size ? data[at++] : 0;
    }
};

const zel::CalibrationHandler& deviceCalibration() {
    static const zel::CalibrationHandler calibration = [] {
        const auto description = zel::emulator::loadDescription(nlohmann::json::object());
        return description.runningCalibration ? zel::CalibrationHandler(*description.runningCalibration) : zel::CalibrationHandler();
    }();
    return calibration;
}

const std::vector<zel::CameraFeatures>& deviceCameras() {
    static const std::vector<zel::CameraFeatures> cameras = zel::emulator::loadDescription(nlohmann::json::object()).cameras;
    return cameras;
}

// The schema of the chosen nodes and links as the host writes it, or nothing when the host refuses.
std::optional<nlohmann::json> hostSchema(Reader& input) {
    zel::Pipeline pipeline(false);
    std::vector<std::shared_ptr<zel::Node>> nodes;
    const int count = 1 + input.next() % 5;
    for(int i = 0; i < count; ++i) nodes.push_back(kinds()[input.next() % kinds().size()](pipeline));
    const int links = input.next() % 9;
    for(int i = 0; i < links; ++i) {
        auto& from = nodes[input.next() % nodes.size()];
        auto& to = nodes[input.next() % nodes.size()];
        const auto outputs = from->getOutputRefs();
        const auto inputs = to->getInputRefs();
        const auto outputChoice = input.next();
        const auto inputChoice = input.next();
        if(outputs.empty() || inputs.empty()) continue;
        try {
            outputs[outputChoice % outputs.size()]->link(*inputs[inputChoice % inputs.size()]);
        } catch(const std::exception&) {
            // The host refuses some links (kinds, a link made twice): the pipeline goes on without it.
        }
    }
    try {
        nlohmann::json schema;
        to_json(schema, pipeline.getDevicePipelineSchema());
        return schema;
    } catch(const std::exception&) {
        return std::nullopt;
    }
}

void editProperties(nlohmann::json& schema, Reader& input) {
    auto& nodes = schema["nodes"];
    if(!nodes.is_array() || nodes.empty()) return;
    const int edits = input.next() % 17;
    for(int i = 0; i < edits; ++i) {
        auto& node = nodes[input.next() % nodes.size()];
        const auto position = input.next();
        const auto value = input.next();
        if(!node.is_array() || node.size() < 2) continue;
        auto& properties = node[1]["properties"];
        if(!properties.is_array() || properties.empty()) continue;
        properties[position * properties.size() / 256] = value;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader input{data, size};
    auto schema = hostSchema(input);
    if(!schema) return 0;
    editProperties(*schema, input);

    zel::emulator::MemoryStreamLink link;
    zel::emulator::RunnerContext context;
    context.link = &link;
    context.calibration = deviceCalibration();
    context.cameras = deviceCameras();
    context.sceneStart = std::chrono::steady_clock::now();
    zel::emulator::NodeGraph graph(std::move(context));
    if(!graph.build(*schema).empty()) return 0;
    graph.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    graph.stop();
    return 0;
}
