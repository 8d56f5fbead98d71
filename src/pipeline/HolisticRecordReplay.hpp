// Pipeline-wide record and replay: record nodes behind every source node with the recording's side
// files, replay nodes in front of them from a recording folder or archive.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelvio/pipeline/Node.hpp"
#include "zelvio/utility/RecordConfig.hpp"

namespace zel {

class Pipeline;

namespace node {
class Camera;
}  // namespace node

namespace utility {

/// Sensor name to the sizes a QEL4 camera of that sensor records at, in increasing order.
extern const std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> sensorRecordResolutions;

/// The size a Camera node records at: the smallest sensor mode or listed size that holds its largest
/// requested output; on QEL2 aligned to 32 x 8 and clamped to the sensor.
void getCameraRecordSize(const std::shared_ptr<node::Camera>& camera, Pipeline& pipeline, bool qel2, std::size_t& width, std::size_t& height);
/// Requests an NV12 output of the record size from the camera.
Node::Output* setupHolisticRecordCamera(
    const std::shared_ptr<node::Camera>& camera, Pipeline& pipeline, bool qel2, float fps, std::size_t& width, std::size_t& height);
/// Why a recording made with `config` could not be written, or empty: the record node refuses H.265
/// frames, so the profile is checked before the pipeline starts instead of at the first frame.
std::string recordEncodingProblem(const RecordConfig& config);
/// Inserts the record nodes, fills `files` and writes the two side files; false after a logged failure.
bool setupHolisticRecord(
    Pipeline pipeline, const std::string& deviceId, RecordConfig& config, std::unordered_map<std::string, std::filesystem::path>& files, bool qel2);
/// Inserts the replay nodes for the recording at `replayPath`; false after a logged failure.
bool setupHolisticReplay(Pipeline pipeline,
                         std::filesystem::path replayPath,
                         const std::string& deviceId,
                         RecordConfig& config,
                         std::unordered_map<std::string, std::filesystem::path>& files,
                         bool qel2);
/// Whether every string of `wanted` occurs in `available`.
bool allMatch(const std::vector<std::string>& wanted, const std::vector<std::string>& available);
/// The one prefix whose recorded stream names are exactly `nodeNames`; empty when none.
std::string matchTo(const std::vector<std::string>& prefixes, const std::vector<std::string>& fileNames, const std::vector<std::string>& nodeNames);

/// The archive name of a recording finished at `when`: "recording_", the local time as
/// "%Y-%m-%d_%H-%M-%S", ".tar".
std::string recordingArchiveName(std::chrono::system_clock::time_point when);
/// The clock the pipeline's destruction names its archive by; tests pin it, an empty function
/// restores the system clock.
void setRecordingClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace utility
}  // namespace zel
