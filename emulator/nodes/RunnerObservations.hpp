// What the nodes of a running pipeline saw, for the control channel's status: the commands each
// gate followed and the traffic and limits of each stream to the host. Written by the node threads,
// read by the control channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/datatype/GateControl.hpp"

namespace zel {
namespace emulator {

class RunnerObservations {
   public:
    using Clock = std::chrono::steady_clock;

    /// A command the gate `nodeId` followed, in arrival order.
    void gateCommand(std::int64_t nodeId, const GateControl& command);
    /// The limits a stream to the host was opened with.
    void streamOpened(const std::string& stream, std::int32_t bytesPerSecondLimit, std::int32_t packetSize);
    /// One message of `bytes` bytes whose writing began at `start`.
    void streamWrite(const std::string& stream, std::uint64_t bytes, Clock::time_point start);

    /// The frame pool of output `port` of node `nodeId` holds `size` frames.
    void framePool(std::int64_t nodeId, const std::string& port, int size);
    /// A frame of that output was sent (`sent`) or dropped at the node because every frame of its
    /// pool was still held downstream.
    void framePoolUse(std::int64_t nodeId, const std::string& port, bool sent);

    /// The PointCloud node `nodeId` initialised a depth stream under the calibration of revision
    /// `calibrationId`.
    void pointCloudInitialized(std::int64_t nodeId, std::uint32_t calibrationId);

    /// {"gates": {id: [{"open", "numMessages", "fps"}...]}, "streams": {name: {"bytesPerSecondLimit",
    /// "packetSize", "messages", "bytes", "peakBytesPerSecond"}}}; the peak is the largest rate of one
    /// message over the time until the next one began (0 below two messages). Once a pooled output ran, also
    /// "framePools": {id: {port: {"size", "sent", "dropped"}}}. Once a PointCloud
    /// node initialised a stream, also "pointClouds": {id: [{"calibrationId"}...]} in order.
    nlohmann::json json() const;

   private:
    struct Stream {
        std::int32_t bytesPerSecondLimit = -1;
        std::int32_t packetSize = -1;
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
        std::uint64_t lastBytes = 0;
        Clock::time_point last;
        double peakBytesPerSecond = 0.0;
    };

    struct FramePool {
        int size = 0;
        std::uint64_t sent = 0;
        std::uint64_t dropped = 0;
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::int64_t, std::string>, FramePool> framePools_;
    std::map<std::int64_t, nlohmann::json> gates_;
    std::map<std::string, Stream> streams_;
    std::map<std::int64_t, nlohmann::json> pointClouds_;
};

}  // namespace emulator
}  // namespace zel
