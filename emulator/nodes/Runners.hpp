// Registration of the node runners by family; each family lives in its own source file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "nodes/NodeRunner.hpp"

namespace zel {
namespace emulator {

/// The largest side of a picture the emulated device makes (a camera output, a warp). A larger one
/// is refused when the pipeline is built: rendering or mapping it would take more memory than the
/// machine has (100,000 pixels square is 30 GB a picture) and end the emulator.
constexpr std::int64_t MaxPictureSide = 8192;

void addCameraRunners(std::map<std::string, RunnerFactory>& factories);
void addStreamRunners(std::map<std::string, RunnerFactory>& factories);
void addHostNodeRunners(std::map<std::string, RunnerFactory>& factories);
void addSensorRunners(std::map<std::string, RunnerFactory>& factories);
void addBlockRunners(std::map<std::string, RunnerFactory>& factories);
void addNeuralRunners(std::map<std::string, RunnerFactory>& factories);
void addDepthRunners(std::map<std::string, RunnerFactory>& factories);
void addToFRunners(std::map<std::string, RunnerFactory>& factories);
void addStitchingRunners(std::map<std::string, RunnerFactory>& factories);
void addCalibrationRunners(std::map<std::string, RunnerFactory>& factories);
void addManipRunners(std::map<std::string, RunnerFactory>& factories);
void addParserRunners(std::map<std::string, RunnerFactory>& factories);
void addSpatialRunners(std::map<std::string, RunnerFactory>& factories);
void addPointCloudRunners(std::map<std::string, RunnerFactory>& factories);
void addEventRunners(std::map<std::string, RunnerFactory>& factories);
void addBetaRunners(std::map<std::string, RunnerFactory>& factories);

}  // namespace emulator
}  // namespace zel
