// How an AutoCalibration hears from the DynamicCalibration it owns when both run on the host.
#pragma once

#include <memory>

#include "pipeline/node/loops/CalibrationChildReport.hpp"

namespace zel {
namespace node {

class DynamicCalibration;

/// Makes `child` report to `report` from its next start on, instead of stopping its pipeline.
void reportToOwner(DynamicCalibration& child, std::shared_ptr<CalibrationChildReport> report);

}  // namespace node
}  // namespace zel
