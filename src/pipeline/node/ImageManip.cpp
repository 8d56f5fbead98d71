// The ImageManip node: its setters and its host loop over the image manipulation engine.
#include "zelvio/pipeline/node/ImageManip.hpp"

#include <spdlog/async_logger.h>

#include "pipeline/node/host/manip/ImageManipLoop.hpp"
#include "pipeline/node/host/manip/ImageManipOperations.hpp"

namespace zel {

namespace node {

ImageManip::~ImageManip() = default;

ImageManip& ImageManip::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
    return *this;
}

void ImageManip::setMaxOutputFrameSize(std::int32_t maxFrameSize) {
    properties.outputFrameSize = maxFrameSize;
}

void ImageManip::setNumFramesPool(std::int32_t numFramesPool) {
    properties.numFramesPool = numFramesPool;
}

void ImageManip::setMaxPoolSize(std::uint32_t maxPoolSize) {
    properties.maxPoolSize = maxPoolSize;
}

ImageManip& ImageManip::setBackend(ImageManipProperties::Backend backend) {
    properties.backend = backend;
    return *this;
}

ImageManip& ImageManip::setPerformanceMode(ImageManipProperties::PerformanceMode performanceMode) {
    properties.performanceMode = performanceMode;
    return *this;
}

ImageManipProperties& ImageManip::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void ImageManip::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    impl::ImageManipEngine engine(properties, logger);
    const ImageManipConfig initial = runOnHost() ? *initialConfig : properties.initialConfig;
    impl::loop(
        *this,
        initial,
        logger,
        [this](auto t0, auto t1, auto t2, auto t3) { logTiming(logger, t0, t1, t2, t3); },
        [&engine](const ImageManipConfig& config, const ImgFrame& frame) { return engine.build(config, frame); },
        engine);
}

}  // namespace node
}  // namespace zel
