// The ImageAlign node: its settings and the host loop over the alignment engine.
#include "zelvio/pipeline/node/ImageAlign.hpp"

#include <chrono>

#include "pipeline/node/host/align/AlignSessions.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

ImageAlign::ImageAlign() : ImageAlign(std::make_unique<ImageAlignProperties>()) {}

ImageAlign::ImageAlign(std::unique_ptr<ImageAlignProperties> props) : DeviceNodeCRTP(std::move(props)) {}

ImageAlign::~ImageAlign() = default;

ImageAlign& ImageAlign::setOutputSize(int alignWidth, int alignHeight) {
    properties.alignWidth = alignWidth;
    properties.alignHeight = alignHeight;
    return *this;
}

ImageAlign& ImageAlign::setOutKeepAspectRatio(bool keep) {
    properties.outKeepAspectRatio = keep;
    return *this;
}

ImageAlign& ImageAlign::setInterpolation(Interpolation interpolation) {
    properties.interpolation = interpolation;
    return *this;
}

ImageAlign& ImageAlign::setNumShaves(int numShaves) {
    properties.numShaves = numShaves;
    return *this;
}

ImageAlign& ImageAlign::setNumFramesPool(int numFramesPool) {
    properties.numFramesPool = numFramesPool;
    return *this;
}

void ImageAlign::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}

bool ImageAlign::runOnHost() const {
    return runOnHost_;
}

ImageAlignProperties& ImageAlign::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void ImageAlign::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    align::ImageAlignSession session;
    std::shared_ptr<ImageAlignConfig> config = initialConfig;
    std::shared_ptr<ImgFrame> target;
    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> frame;
        {
            auto event = inputBlockEvent();
            frame = input.get<ImgFrame>();
            // The latest target frame replaces the kept one; only the first frame waits for one.
            if(auto latest = inputAlignTo.tryGet<ImgFrame>()) {
                target = latest;
            } else if(!target) {
                target = inputAlignTo.get<ImgFrame>();
            }
            if(inputConfig.getWaitForMessage()) {
                logger->trace("Receiving ImageAlign config message!");
                if(auto received = inputConfig.get<ImageAlignConfig>()) config = received;
            } else if(auto received = inputConfig.tryGet<ImageAlignConfig>()) {
                config = received;
            }
            event.end();
        }
        if(!frame || !target) continue;
        const auto afterInput = std::chrono::steady_clock::now();
        auto aligned = session.process(*frame, *target, config->staticDepthPlane, properties.alignWidth, properties.alignHeight, *logger);
        if(!aligned) continue;
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            outputAligned.send(aligned);
            passthroughInput.send(frame);
            event.end();
        }
        logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
