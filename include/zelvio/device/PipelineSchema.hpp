// The description of a pipeline the host hands to a device before it builds the pipeline, and the
// JSON form of the asset map that travels beside it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/device/GlobalProperties.hpp"
#include "zelvio/device/NodeObjInfo.hpp"
#include "zelvio/pipeline/AssetManager.hpp"

namespace zel {

/// One link from an output to an input.
struct NodeConnectionSchema {
    std::int64_t node1Id = -1;
    std::string node1OutputGroup;
    std::string node1Output;
    std::int64_t node2Id = -1;
    std::string node2InputGroup;
    std::string node2Input;
};

struct PipelineSchema {
    std::vector<NodeConnectionSchema> connections;
    GlobalProperties globalProperties;
    std::unordered_map<std::int64_t, NodeObjInfo> nodes;
    /// Per stream bridge: its first node's id, then its second node's id.
    std::vector<std::pair<std::int64_t, std::int64_t>> bridges;
};

void to_json(nlohmann::json& j, const NodeConnectionSchema& connection);
/// "nodes" becomes an array of [id, node] in the map's order.
void to_json(nlohmann::json& j, const PipelineSchema& schema);
/// {"map": {key: {"offset", "size", "alignment"}}}.
void to_json(nlohmann::json& j, const Assets& assets);

}  // namespace zel
