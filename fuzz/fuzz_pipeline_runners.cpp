// Builds pipelines from fuzzed node kinds, links and properties and runs them on the emulated
// device's node runners, in process: the host library writes the schema of the chosen nodes and
// links, the input then overwrites bytes of their serialized properties, and the device's node
// graph builds and runs the result for a moment against the built-in device's cameras and
// calibration before it stops. While it runs, the rest of the input arrives from the host on every
// stream an XLinkIn node of the pipeline reads: messages, configurations and commands as the host
// writes them, or anything else. A pipeline the device refuses is an answer; a runner whose thread
// dies (std::terminate), a crash, undefined behaviour or a stop that never returns is a fault.
//
// Input: the node count (1 to 6) and one byte per node choosing its kind; a link count (up to 12)
// and four bytes per link (from node, its output, to node, its input, each taken modulo the
// choices there are); a count of property edits (up to 16) and three bytes per edit (node,
// position within its properties scaled to their length, new value); then the host's packets,
// split by "\n@@\n".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
#include "zelvio/pipeline/node/AprilTag.hpp"
#include "zelvio/pipeline/node/DetectionParser.hpp"
#include "zelvio/pipeline/node/ImageFilters.hpp"
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"
#include "zelvio/pipeline/node/Rectification.hpp"
#include "zelvio/pipeline/node/SegmentationParser.hpp"
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"
#include "zelvio/pipeline/node/Vpp.hpp"
#include "zelvio/pipeline/node/internal/XLinkIn.hpp"
#include "zelvio/pipeline/node/internal/XLinkOut.hpp"

namespace {

using Maker = std::function<std::shared_ptr<zel::Node>(zel::Pipeline&)>;

// The streams the host writes to, one per XLinkIn node.
const std::string kHostStreamPrefix = "fuzzin";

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
        maker<zel::node::Rectification>(),
        maker<zel::node::Vpp>(),
        maker<zel::node::ImageFilters>(),
        maker<zel::node::ToFDepthConfidenceFilter>(),
        maker<zel::node::AprilTag>(),
        maker<zel::node::DetectionParser>(),
        maker<zel::node::SegmentationParser>(),
        maker<zel::node::ImgDetectionsFilter>(),
        // What the host sends and what it reads: streams of the target's own.
        [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> {
            auto in = pipeline.create<zel::node::internal::XLinkIn>();
            in->setStreamName(kHostStreamPrefix + std::to_string(in->id));
            return in;
        },
        [](zel::Pipeline& pipeline) -> std::shared_ptr<zel::Node> {
            auto out = pipeline.create<zel::node::internal::XLinkOut>();
            out->setStreamName("fuzzout" + std::to_string(out->id));
            return out;
        },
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
    const int count = 1 + input.next() % 6;
    for(int i = 0; i < count; ++i) nodes.push_back(kinds()[input.next() % kinds().size()](pipeline));
    const int links = input.next() % 13;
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
    // The host's packets, to every stream of an XLinkIn node; each is one message as the host
    // writes it (a packetized transfer or a group takes several).
    std::vector<std::vector<std::uint8_t>> packets;
    const std::string_view rest(reinterpret_cast<const char*>(data) + input.at, size - std::min(size, input.at));
    constexpr std::string_view separator = "\n@@\n";
    for(std::size_t start = 0; !rest.empty() && start <= rest.size();) {
        std::size_t end = rest.find(separator, start);
        if(end == std::string_view::npos) end = rest.size();
        packets.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(start), rest.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + separator.size();
    }
    for(const auto& name : link.openedStreams()) {
        if(name.rfind(kHostStreamPrefix, 0) != 0) continue;
        for(const auto& packet : packets) link.put(name, packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    graph.stop();
    return 0;
}
