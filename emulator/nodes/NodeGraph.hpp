// A pipeline on the emulated device: the schema the host sent, turned into connected node runners.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nodes/NodeRunner.hpp"

namespace zel {
namespace emulator {

class NodeGraph {
   public:
    explicit NodeGraph(RunnerContext context);
    ~NodeGraph();
    NodeGraph(const NodeGraph&) = delete;
    NodeGraph& operator=(const NodeGraph&) = delete;

    /// Reads the schema's JSON form, makes a runner per node and connects them. Returns an empty
    /// text on success, else why the pipeline cannot run here (naming every node this device
    /// cannot run); nothing is left half-built then.
    std::string build(const nlohmann::json& schema);
    void start();
    /// Stops every runner; safe to call more than once.
    void stop();

   private:
    RunnerContext context_;
    std::vector<std::unique_ptr<NodeRunner>> runners_;
    bool started_ = false;
};

/// The schema's nodes as runner specs; throws std::runtime_error for a schema that does not read.
std::vector<NodeSpec> readNodes(const nlohmann::json& schema);

}  // namespace emulator
}  // namespace zel
