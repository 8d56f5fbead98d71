// The record of gate commands and stream traffic behind the emulator's status.
#include "nodes/RunnerObservations.hpp"

#include <algorithm>

namespace zel {
namespace emulator {

void RunnerObservations::gateCommand(std::int64_t nodeId, const GateControl& command) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& list = gates_[nodeId];
    // A node's first command finds a null JSON value in its new map entry, so it is made an array
    // before anything is appended.
    if(!list.is_array()) list = nlohmann::json::array();
    list.push_back({{"open", command.open}, {"numMessages", command.numMessages}, {"fps", command.fps}});
}

// Opening a stream again replaces its two limits but keeps its message count, byte count and peak.
void RunnerObservations::streamOpened(const std::string& stream, std::int32_t bytesPerSecondLimit, std::int32_t packetSize) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& s = streams_[stream];
    s.bytesPerSecondLimit = bytesPerSecondLimit;
    s.packetSize = packetSize;
}

// A message's rate is known only when the next one starts, so the latest message is not yet in the
// peak. With 1000 bytes begun at 0 s and the next write at 0.5 s, the second call records 2000
// bytes per second.
void RunnerObservations::streamWrite(const std::string& stream, std::uint64_t bytes, Clock::time_point start) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& s = streams_[stream];
    if(s.messages > 0) {
        const double gap = std::chrono::duration<double>(start - s.last).count();
        // Two writes at the same instant: as fast as the clock can tell.
        const double rate = static_cast<double>(s.lastBytes) / std::max(gap, 1e-9);
        s.peakBytesPerSecond = std::max(s.peakBytesPerSecond, rate);
    }
    // These updates must follow the rate calculation, which still needs the previous message's
    // start and size.
    s.last = start;
    ++s.messages;
    s.bytes += bytes;
    s.lastBytes = bytes;
}

void RunnerObservations::framePool(std::int64_t nodeId, const std::string& port, int size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    framePools_[{nodeId, port}].size = size;
}

void RunnerObservations::framePoolUse(std::int64_t nodeId, const std::string& port, bool sent) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& pool = framePools_[{nodeId, port}];
    // The conditional yields a reference to the chosen counter, so the increment changes the
    // stored pool.
    ++(sent ? pool.sent : pool.dropped);
}

void RunnerObservations::pointCloudInitialized(std::int64_t nodeId, std::uint32_t calibrationId) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& list = pointClouds_[nodeId];
    if(!list.is_array()) list = nlohmann::json::array();
    list.push_back({{"calibrationId", calibrationId}});
}

nlohmann::json RunnerObservations::json() const {
    // One lock spans all four maps, so the returned copy shows a single moment and no writer can
    // change a map during the loops.
    const std::lock_guard<std::mutex> lock(mutex_);
    // These two keys are present even when nothing was recorded; the other two come into being on
    // first assignment in their loops.
    nlohmann::json out = {{"gates", nlohmann::json::object()}, {"streams", nlohmann::json::object()}};
    for(const auto& [id, commands] : gates_) out["gates"][std::to_string(id)] = commands;
    for(const auto& [name, s] : streams_) {
        out["streams"][name] = {{"bytesPerSecondLimit", s.bytesPerSecondLimit},
                                {"packetSize", s.packetSize},
                                {"messages", s.messages},
                                {"bytes", s.bytes},
                                {"peakBytesPerSecond", s.peakBytesPerSecond}};
    }
    for(const auto& [key, pool] : framePools_) {
        // The pair key becomes two nested levels, so ports of one node share an object under its
        // id.
        out["framePools"][std::to_string(key.first)][key.second] = {{"size", pool.size}, {"sent", pool.sent}, {"dropped", pool.dropped}};
    }
    for(const auto& [id, initializations] : pointClouds_) out["pointClouds"][std::to_string(id)] = initializations;
    return out;
}

}  // namespace emulator
}  // namespace zel
