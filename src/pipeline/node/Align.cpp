// The Align node: settings, placement on QEL2 devices and the host loop that re-maps frames and masks
// through the rectification maps and other results through their own transformTo.
#include "zelvio/pipeline/node/Align.hpp"

#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/align/AlignSessions.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {


// Each pass takes a message, an alignment target and perhaps a new configuration, hands them to
// one align session that lives for the whole run, and sends the result along with the input
// message. The setters only store values, and the interpolation is read once when run begins, so a
// later change does not reach a run in progress. buildStage1 may still move the node to the host,
// so it has to come before run.
Align::Align() : Align(std::make_unique<AlignProperties>()) {}

Align::Align(std::unique_ptr<AlignProperties> props) : DeviceNodeCRTP(std::move(props)) {}

Align::~Align() = default;

Align& Align::setNumFramesPool(int numFramesPool) {
    properties.numFramesPool = numFramesPool;
    return *this;
}

Align& Align::setInterpolation(Interpolation interpolation) {
    const auto value = static_cast<std::int32_t>(interpolation);
    // Checked before the store, so a refused call keeps the old setting: -1 to 2 pass, 3 throws.
    if(value < -1 || value > 2) throw std::invalid_argument("Unsupported Align interpolation");
    properties.interpolation = interpolation;
    return *this;
}

void Align::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}

bool Align::runOnHost() const {
    return runOnHost_;
}

AlignProperties& Align::getProperties() {
    // Copied on each call, so later edits to initialConfig are picked up and direct edits to the
    // copy in properties are overwritten.
    properties.initialConfig = *initialConfig;
    return properties;
}

void Align::buildStage1() {
    // This step can only turn host running on; without a device the choice stays as set.
    if(runOnHost_) return;
    const auto device = getDevice();
    if(device && device->getPlatform() == Platform::QEL2) {
        if(logger) logger->info("Align is not supported on the QEL2 device, running on host instead.");
        runOnHost_ = true;
    }
}

void Align::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    // Shares the object with initialConfig until a configuration message replaces the pointer.
    std::shared_ptr<AlignConfig> config = initialConfig;
    align::AlignSession session;
    const auto interpolation = properties.interpolation;
    bool first = true;
    while(mainLoop()) {
        std::shared_ptr<ADatatype> message;
        std::shared_ptr<ADatatype> alignTo;
        {
            auto event = inputBlockEvent();
            message = input.get<ADatatype>();
            // The first message always waits for a target.
            alignTo = first || inputAlignTo.getWaitForMessage() ? inputAlignTo.get<ADatatype>() : inputAlignTo.tryGet<ADatatype>();
            const auto received = inputConfig.getWaitForMessage() ? inputConfig.get<ADatatype>() : inputConfig.tryGet<ADatatype>();
            // No message, or one of another type, casts to null and leaves the previous
            // configuration in use.
            if(auto alignConfig = std::dynamic_pointer_cast<AlignConfig>(received)) config = alignConfig;
            event.end();
        }
        const auto start = std::chrono::steady_clock::now();
        // From the second pass on, alignTo is null when its input does not wait and holds nothing.
        auto aligned = session.process(message, alignTo, config->staticDepthPlane, interpolation, *logger);
        logger->trace("Generic align step took {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        {
            auto event = outputBlockEvent();
            outputAligned.send(aligned);
            passthroughInput.send(message);
            event.end();
        }
        first = false;
    }
}

}  // namespace node
}  // namespace zel
