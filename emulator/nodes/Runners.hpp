// Registration of the node runners by family; each family lives in its own source file.
#pragma once

#include <map>
#include <string>

#include "nodes/NodeRunner.hpp"

namespace zel {
namespace emulator {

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
