// The DynamicCalibration node's construction and build hooks.
#include "zelvio/pipeline/node/DynamicCalibration.hpp"

namespace zel {
namespace node {

DynamicCalibration::DynamicCalibration() = default;

DynamicCalibration::~DynamicCalibration() = default;

void DynamicCalibration::buildInternal() {
    sync->out.link(syncInput);
    sync->setRunOnHost(true);
}

void DynamicCalibration::postBuildStage() {
    for(const auto* name : {&leftInputName, &rightInputName, &rgbInputName}) {
        const auto key = std::make_pair(syncInputs.getName(), *name);
        const auto it = syncInputs.find(key);
        if(it == syncInputs.end() || it->second.isConnected() || syncInputs.size() <= 1) continue;
        logger->trace("Ignoring unconnected DynamicCalibration input '{}'", *name);
        syncInputs.erase(it);
    }
}

}  // namespace node
}  // namespace zel
