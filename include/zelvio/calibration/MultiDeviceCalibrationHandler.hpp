// The extrinsics between cameras of several devices: checked, in metres, resolved into a forest
// whose every device knows its transform to the origin camera of its group.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/common/CameraBoardSocket.hpp"
#include "zelvio/common/Extrinsics.hpp"
#include "zelvio/device/MultiDeviceExtrinsics.hpp"

namespace zel {
namespace beta {

/// How one device's own calibration chooses its origin camera.
struct LocalCalibrationOrigin {
    bool calibrationAvailable = false;
    std::function<bool(CameraBoardSocket)> hasCamera;
    std::function<CameraBoardSocket(CameraBoardSocket)> originSocket;
    /// Names the rule behind `originSocket` in error texts; may be null.
    const char* ruleName = nullptr;
};

class MultiDeviceCalibrationHandler {
   public:
    /// A camera of one device: (device id, socket), ordered by id bytes, then socket.
    using CameraNode = std::pair<std::string, CameraBoardSocket>;
    using Matrix4x4 = std::array<std::array<float, 4>, 4>;

    struct ResolvedGraph {
        std::map<CameraNode, std::vector<std::pair<CameraNode, Matrix4x4>>> adjacency;
        std::map<std::string, CameraBoardSocket> deviceSockets;
        std::map<CameraNode, Extrinsics> extrinsicsToOrigin;
    };

    /// Checks every edge, converts it to metres, sorts the list and resolves it; throws
    /// std::invalid_argument on the first bad edge or on a cycle.
    explicit MultiDeviceCalibrationHandler(std::vector<MultiDeviceExtrinsics> edges);
    /// Reads the JSON file at `path` (its "graph" key).
    explicit MultiDeviceCalibrationHandler(const std::filesystem::path& path);

    static MultiDeviceCalibrationHandler fromJson(const nlohmann::json& document);
    /// {"graph": [...]} with translations in centimetres.
    nlohmann::json toJson() const;
    /// Pretty-printed with 4 spaces and a final newline; false when the file cannot be written.
    bool toJsonFile(const std::filesystem::path& path) const;

    const std::vector<MultiDeviceExtrinsics>& getGraph() const;
    std::shared_ptr<const ResolvedGraph> getResolvedGraph() const;
    std::optional<CameraBoardSocket> getDeviceSocket(const std::string& deviceId) const;
    /// Throws std::runtime_error when the device's own calibration does not have its graph socket
    /// as origin; a device the graph does not name passes.
    void validateLocalOrigin(const std::string& deviceId, const LocalCalibrationOrigin& origin) const;
    /// Empty for a device the graph does not name; std::invalid_argument for another socket than its own.
    std::optional<Extrinsics> getExtrinsicsToOrigin(const std::string& deviceId, CameraBoardSocket socket) const;

   private:
    std::vector<MultiDeviceExtrinsics> graph;
    mutable std::shared_ptr<const ResolvedGraph> resolvedGraph;
};

void to_json(nlohmann::json& j, const MultiDeviceCalibrationHandler& handler);

}  // namespace beta
}  // namespace zel
