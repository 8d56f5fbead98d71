// The virtual pattern projector node: its Sync child's wiring and the pruning of optional inputs
// that nothing feeds (a Sync waits for every input it has).
#include "zelvio/pipeline/node/Vpp.hpp"

#include <algorithm>
#include <stdexcept>

#include "ChildNodes.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

using detail::requireChild;
using detail::syncInputOr;

Vpp::Vpp()
    : left(syncInputOr(sync, "left", leftPlaceholder_)),
      right(syncInputOr(sync, "right", rightPlaceholder_)),
      disparity(syncInputOr(sync, "disparity", disparityPlaceholder_)),
      depth(syncInputOr(sync, "depth", depthPlaceholder_)),
      confidence(syncInputOr(sync, "confidence", confidencePlaceholder_)) {}

Vpp::Vpp(std::unique_ptr<VppProperties> props)
    : DeviceNodeCRTP(std::move(props)),
      left(syncInputOr(sync, "left", leftPlaceholder_)),
      right(syncInputOr(sync, "right", rightPlaceholder_)),
      disparity(syncInputOr(sync, "disparity", disparityPlaceholder_)),
      depth(syncInputOr(sync, "depth", depthPlaceholder_)),
      confidence(syncInputOr(sync, "confidence", confidencePlaceholder_)) {}

Vpp::~Vpp() = default;

namespace {

void requireQel4(const std::shared_ptr<Device>& device) {
    if(device && device->getPlatform() != Platform::QEL4) throw std::runtime_error("Vpp node is supported only on QEL4 devices.");
}

}  // namespace

void Vpp::buildInternal() {
    requireQel4(getDevice());
    if(isCreatedFromProperties()) return;
    sync->out.link(syncedInputs);
}

void Vpp::buildStage1() {
    // A node made through the pipeline gets its device only when it is added, after buildInternal:
    // the pipeline build is the first moment every Vpp has its device, however it was created.
    requireQel4(getDevice());
    if(isCreatedFromProperties()) return;
    const auto connections = sync->out.getConnections();
    const bool fromSync = std::any_of(connections.begin(), connections.end(), [this](const ConnectionInternal& c) { return c.inputPort == &syncedInputs; });
    if(fromSync) {
        sync->out.unlink(syncedInputs);
        syncedInputsExternal = syncedInputs.isConnected();
        sync->out.link(syncedInputs);
    } else {
        syncedInputsExternal = syncedInputs.isConnected();
    }
}

void Vpp::postBuildStage() {
    if(isCreatedFromProperties()) return;
    auto& inputs = sync->inputs;
    // Restore: the entries move back whole, so the references into the map stay valid.
    for(auto it = unlinkedSyncInputs.begin(); it != unlinkedSyncInputs.end();) {
        if(inputs.find(it->first) == inputs.end()) {
            inputs.insert(unlinkedSyncInputs.extract(it++));
        } else {
            ++it;
        }
    }
    const auto linked = [&inputs](const std::string& name) { return inputs.has(name) && inputs[name].isConnected(); };
    const bool disparityLinked = linked(disparityName);
    const bool depthLinked = linked(depthName);
    if(disparityLinked && depthLinked) throw std::invalid_argument("VPP expects exactly one of depth or disparity to be linked");
    if(!disparityLinked && !depthLinked) {
        if(syncedInputsExternal) return;
        throw std::invalid_argument("VPP expects exactly one of depth or disparity to be linked");
    }
    for(const std::string* name : {&disparityName, &depthName, &confidenceName}) {
        const auto it = inputs.find(std::make_pair(inputs.getName(), *name));
        if(it == inputs.end() || it->second.isConnected()) continue;
        auto entry = inputs.extract(it);
        if(unlinkedSyncInputs.count(entry.key()) == 0) unlinkedSyncInputs.insert(std::move(entry));
    }
}

std::shared_ptr<Vpp> Vpp::build(Output& leftIn, Output& rightIn, Output& disparityIn, Output& confidenceIn) {
    requireChild(sync, NAME, "sync");
    leftIn.link(left);
    rightIn.link(right);
    disparityIn.link(disparity);
    confidenceIn.link(confidence);
    return std::static_pointer_cast<Vpp>(shared_from_this());
}

VppProperties& Vpp::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
