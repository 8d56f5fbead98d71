// One node of a pipeline schema as the device receives it: identity, encoded properties and ports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/LogLevel.hpp"

namespace zel {

/// One input or output of a node.
struct NodeIoInfo {
    std::string group;
    std::string name;
    /// 0 or 1: an output of that kind; 2: an input of kind 1; 3: an input of kind 0.
    std::int32_t type = 0;
    bool blocking = false;
    std::int32_t queueSize = 8;
    bool waitForMessage = false;
    /// Unique within one schema.
    std::uint32_t id = 0;
};

struct NodeObjInfo {
    /// Hashes (group, name) as the two strings joined; equality still compares both strings.
    struct IoInfoKey {
        std::size_t operator()(const std::tuple<std::string, std::string>& key) const {
            return std::hash<std::string>{}(std::get<0>(key) + std::get<1>(key));
        }
    };

    std::int64_t id = -1;
    std::int64_t parentId = -1;
    std::string name;
    std::string alias;
    /// Empty for a node that runs on the host.
    std::string deviceId;
    bool deviceNode = true;
    bool builtInNode = false;
    /// The node's properties struct in the schema's serialization type.
    std::vector<std::uint8_t> properties;
    LogLevel logLevel = LogLevel::WARN;
    std::unordered_map<std::tuple<std::string, std::string>, NodeIoInfo, IoInfoKey> ioInfo;
};

void to_json(nlohmann::json& j, const NodeIoInfo& info);
/// Ports become an array of [[group, name], port]; properties an array of byte values.
void to_json(nlohmann::json& j, const NodeObjInfo& info);

}  // namespace zel
