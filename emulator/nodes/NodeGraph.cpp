// Building and running a pipeline schema on the emulated device.
#include "nodes/NodeGraph.hpp"

#include <map>
#include <stdexcept>

#include "nodes/Runners.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {
namespace emulator {

// Turns a schema's JSON into runners, links them through message queues, then starts and stops
// them as one. build() reads the nodes with readNodes(), makes each runner from the factory table
// by type name, links and prepares them, and only then moves them into runners_, the list that
// start() and stop() walk. build() has to come before start(), which acts once, on the runners
// present at that moment. The factory table is filled on the first call and shared from then on.
const std::map<std::string, RunnerFactory>& runnerFactories() {
    static const std::map<std::string, RunnerFactory> factories = [] {
        std::map<std::string, RunnerFactory> all;
        addCameraRunners(all);
        addStreamRunners(all);
        addHostNodeRunners(all);
        addSensorRunners(all);
        addBlockRunners(all);
        addNeuralRunners(all);
        addDepthRunners(all);
        addToFRunners(all);
        addStitchingRunners(all);
        addCalibrationRunners(all);
        addManipRunners(all);
        addParserRunners(all);
        addSpatialRunners(all);
        addPointCloudRunners(all);
        addEventRunners(all);
        addBetaRunners(all);
        return all;
    }();
    return factories;
}

// Each entry is a pair of id and node object: [[3, {"name": "A"}]] gives one spec with id 3,
// parentId -1 and no ports. Keys read without a contains() check or a default are required, and a
// missing one ends the whole read with std::runtime_error.
std::vector<NodeSpec> readNodes(const nlohmann::json& schema) {
    std::vector<NodeSpec> nodes;
    try {
        for(const auto& entry : schema.at("nodes")) {
            const auto& node = entry.at(1);
            NodeSpec spec;
            spec.id = utility::readJson<std::int64_t>(entry.at(0), "node id");
            spec.name = utility::readJson<std::string>(node.at("name"), "name");
            if(node.contains("parentId")) spec.parentId = utility::readJson<std::int64_t>(node.at("parentId"), "parentId");
            if(node.contains("properties")) spec.properties = utility::readJson<std::vector<std::uint8_t>>(node.at("properties"), "properties");
            for(const auto& io : node.value("ioInfo", nlohmann::json::array())) {
                const auto& port = io.at(1);
                PortSpec p;
                p.group = utility::readJson<std::string>(port.at("group"), "group");
                p.name = utility::readJson<std::string>(port.at("name"), "name");
                // Kinds 0 and 1 are outputs, 2 and 3 inputs.
                p.input = utility::readJson<int>(port.at("type"), "type") >= 2;
                p.blocking = utility::readJson<bool>(port.at("blocking"), "blocking");
                p.queueSize = utility::readJson<int>(port.at("queueSize"), "queueSize");
                if(port.contains("waitForMessage")) p.waitForMessage = utility::readJson<bool>(port.at("waitForMessage"), "waitForMessage");
                spec.ports.push_back(std::move(p));
            }
            nodes.push_back(std::move(spec));
        }
    } catch(const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("pipeline schema does not read: ") + e.what());
    }
    return nodes;
}

NodeGraph::NodeGraph(RunnerContext context) : context_(std::move(context)) {}

NodeGraph::~NodeGraph() {
    // Stops them all while every runner still exists; the vector destroys them afterwards, and
    // context_, declared before it, goes last.
    stop();
}

std::string NodeGraph::build(const nlohmann::json& schema) {
    std::map<std::int64_t, std::unique_ptr<NodeRunner>> byId;
    try {
        const auto nodes = readNodes(schema);
        // Gathers all the unknown types before any runner is made, so one answer lists them
        // together: "node 'A' (id 1), node 'B' (id 4)".
        std::string unsupported;
        for(const auto& spec : nodes) {
            if(runnerFactories().count(spec.name) == 0) {
                unsupported += (unsupported.empty() ? "" : ", ") + ("node '" + spec.name + "' (id " + std::to_string(spec.id) + ")");
            }
        }
        if(!unsupported.empty()) return "The emulated device cannot run " + unsupported;
        for(const auto& spec : nodes) {
            auto& runner = byId[spec.id] = runnerFactories().at(spec.name)(spec, context_);
            runner->logTo(context_.log);
        }
        for(const auto& c : schema.value("connections", nlohmann::json::array())) {
            const auto from = byId.find(utility::readJson<std::int64_t>(c.at("node1Id"), "node1Id"));
            const auto to = byId.find(utility::readJson<std::int64_t>(c.at("node2Id"), "node2Id"));
            if(from == byId.end() || to == byId.end()) return "pipeline schema connects a node it does not list";
            const PortKey output{utility::readJson<std::string>(c.at("node1OutputGroup"), "node1OutputGroup"), utility::readJson<std::string>(c.at("node1Output"), "node1Output")};
            const PortKey input{utility::readJson<std::string>(c.at("node2InputGroup"), "node2InputGroup"), utility::readJson<std::string>(c.at("node2Input"), "node2Input")};
            // The queue belongs to the receiving node, and the sender gets a shared pointer to it,
            // so a send lands directly in that node's input.
            auto queue = to->second->input(input);
            if(!queue) return "node " + std::to_string(to->first) + " has no input '" + input.first + "/" + input.second + "'";
            if(!from->second->connect(output, queue)) return "node " + std::to_string(from->first) + " has no output '" + output.first + "/" + output.second + "'";
            to->second->inputConnected(input);
        }
        // Runs after all the links are made, so a runner can already tell here which of its ports
        // are connected.
        for(auto& entry : byId) entry.second->prepare();
    } catch(const std::exception& e) {
        // Some runners may already be prepared when a later one throws, so all are stopped before
        // the reason is returned.
        for(auto& entry : byId) entry.second->stop();
        return e.what();
    }
    // The map hands them over by ascending id, which becomes the order of starting and stopping.
    for(auto& entry : byId) runners_.push_back(std::move(entry.second));
    return {};
}

void NodeGraph::start() {
    // stop() leaves started_ set, so a stopped graph does not start again.
    if(started_) return;
    started_ = true;
    for(auto& runner : runners_) runner->start();
}

void NodeGraph::stop() {
    // A ThreadedRunner closes its inputs and its consumers' queues before joining its worker, so
    // stopping one by one does not depend on later runners having stopped.
    for(auto& runner : runners_) runner->stop();
}

}  // namespace emulator
}  // namespace zel
