// How the pipeline build picks the mode of its implicit auto-calibration node.
#pragma once

#include <optional>
#include <string>

#include "zelvio/pipeline/PipelineImpl.hpp"

namespace zel {
namespace pipeline_autocalibration {

/// The mode the build works with, or nothing when no implicit node is wanted. `environment` is the
/// text of ZELVIO_AUTOCALIBRATION (empty when unset), or nothing when the pipeline's mode was set
/// through its setter, which then wins. An unknown word is logged and switches the phase off.
std::optional<PipelineAutoCalibrationMode> decideMode(PipelineAutoCalibrationMode pipelineMode, const std::optional<std::string>& environment);

/// "OFF", "ON_START" or "CONTINUOUS".
const char* modeName(PipelineAutoCalibrationMode mode);

}  // namespace pipeline_autocalibration
}  // namespace zel
