// JSON forms of the pipeline schema and the asset map, the arguments of the pipeline set-up calls.
#include "zelvio/device/PipelineSchema.hpp"

namespace zel {

using nlohmann::json;

void to_json(json& j, const NodeIoInfo& info) {
    j["group"] = info.group;
    j["name"] = info.name;
    j["type"] = info.type;
    j["blocking"] = info.blocking;
    j["queueSize"] = info.queueSize;
    j["waitForMessage"] = info.waitForMessage;
    j["id"] = info.id;
}

void to_json(json& j, const NodeObjInfo& info) {
    j["id"] = info.id;
    j["parentId"] = info.parentId;
    j["name"] = info.name;
    j["alias"] = info.alias;
    j["deviceId"] = info.deviceId;
    j["deviceNode"] = info.deviceNode;
    j["builtInNode"] = info.builtInNode;
    // Always an array of numbers, never a string or MessagePack bin.
    j["properties"] = info.properties;
    j["logLevel"] = info.logLevel;
    auto ports = json::array();
    for(const auto& [key, port] : info.ioInfo) ports.push_back(json::array({json::array({std::get<0>(key), std::get<1>(key)}), port}));
    j["ioInfo"] = std::move(ports);
}

void to_json(json& j, const NodeConnectionSchema& connection) {
    j["node1Id"] = connection.node1Id;
    j["node1OutputGroup"] = connection.node1OutputGroup;
    j["node1Output"] = connection.node1Output;
    j["node2Id"] = connection.node2Id;
    j["node2InputGroup"] = connection.node2InputGroup;
    j["node2Input"] = connection.node2Input;
}

void to_json(json& j, const PipelineSchema& schema) {
    j["connections"] = schema.connections;
    j["globalProperties"] = schema.globalProperties;
    auto nodes = json::array();
    for(const auto& [id, node] : schema.nodes) nodes.push_back(json::array({id, node}));
    j["nodes"] = std::move(nodes);
    auto bridges = json::array();
    for(const auto& [first, second] : schema.bridges) bridges.push_back(json::array({first, second}));
    j["bridges"] = std::move(bridges);
}

void to_json(json& j, const Assets& assets) {
    auto map = json::object();
    for(const auto& [key, asset] : assets.getMap()) map[key] = json{{"offset", asset.offset}, {"size", asset.size}, {"alignment", asset.alignment}};
    j["map"] = std::move(map);
}

}  // namespace zel
