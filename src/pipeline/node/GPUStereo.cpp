// The GPU stereo node: the platform check and the internal graph.
#include "zelvio/pipeline/node/GPUStereo.hpp"

#include <stdexcept>

#include "ChildNodes.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

using detail::requireChild;
using detail::syncInputOr;

GPUStereo::GPUStereo() : left(syncInputOr(sync, "left", leftPlaceholder_)), right(syncInputOr(sync, "right", rightPlaceholder_)) {}

GPUStereo::GPUStereo(std::unique_ptr<GPUStereoProperties> props)
    : DeviceNodeCRTP(std::move(props)), left(syncInputOr(sync, "left", leftPlaceholder_)), right(syncInputOr(sync, "right", rightPlaceholder_)) {}

GPUStereo::~GPUStereo() = default;

namespace {

void checkPlatform(const std::shared_ptr<Device>& device) {
    if(device && device->getPlatform() != Platform::QEL4) throw std::runtime_error("GPUStereo node is only supported on QEL4 devices.");
}

}  // namespace

void GPUStereo::buildStage1() {
    checkPlatform(getDevice());
}

void GPUStereo::buildInternal() {
    checkPlatform(getDevice());
    if(isCreatedFromProperties()) return;
    sync->setRunOnHost(false);
    messageDemux->setRunOnHost(false);
    sync->out.link(messageDemux->input);
    if(enableRectification) {
        if(!rectification) rectification = std::make_unique<Subnode<Rectification>>(*this, "rectification");
        Rectification& rectify = **rectification;
        rectify.setRunOnHost(false);
        rectify.properties.enableRectification = true;
        messageDemux->outputs["left"].link(rectify.input1);
        messageDemux->outputs["right"].link(rectify.input2);
        rectify.output1.link(leftFrameInternal);
        rectify.output2.link(rightFrameInternal);
    } else {
        messageDemux->outputs["left"].link(leftFrameInternal);
        messageDemux->outputs["right"].link(rightFrameInternal);
    }
}

std::shared_ptr<GPUStereo> GPUStereo::build(Output& leftSource, Output& rightSource) {
    requireChild(sync, NAME, "sync");
    leftSource.link(left);
    rightSource.link(right);
    return std::static_pointer_cast<GPUStereo>(shared_from_this());
}

GPUStereo& GPUStereo::setRectification(bool enable) {
    enableRectification = enable;
    if(rectification && rectification->get()) (*rectification)->properties.enableRectification = enable;
    return *this;
}

GPUStereoProperties& GPUStereo::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
