// The ImageFilters node's declaration side: its initial chain and presets.
#include "zelvio/pipeline/node/ImageFilters.hpp"

#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/filters/DepthFilters.hpp"

#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

ImageFilters::~ImageFilters() = default;

std::shared_ptr<ImageFilters> ImageFilters::build(ImageFiltersPresetMode mode) {
    setDefaultProfilePreset(mode);
    return std::static_pointer_cast<ImageFilters>(shared_from_this());
}

std::shared_ptr<ImageFilters> ImageFilters::build(Output& source, ImageFiltersPresetMode mode) {
    source.link(input);
    return build(mode);
}

void ImageFilters::setDefaultProfilePreset(ImageFiltersPresetMode mode) {
    initialConfig->setProfilePreset(mode);
}

void ImageFilters::setRunOnHost(bool runOnHost) {
    const auto device = getDevice();
    if(!runOnHost && device && device->getPlatform() == Platform::QEL2) throw std::runtime_error("ImageFilters: Running on device is not supported on QEL2");
    runOnHost_ = runOnHost;
}

ImageFiltersProperties& ImageFilters::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void ImageFilters::onStart() {
    DeviceNodeCRTP::onStart();
    startConfig = getProperties().initialConfig;
}

void ImageFilters::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const auto& initial = startConfig;
    if(!initial.filterIndices.empty()) throw std::runtime_error("Initial config must describe a new filter pipeline, not an update to it.");
    impl::DepthFilterChain chain(initial.filterParams);
    logger->debug("ImageFilters: Created a new filter pipeline with {} filters. Is passthrough: {}. Current filter pipeline: {}",
                  chain.size(),
                  chain.size() == 0,
                  chain.toString());

    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> frame;
        {
            auto blocked = inputBlockEvent();
            // Every configuration waiting now applies, in order, before the next frame.
            while(const auto message = inputConfig.tryGet<ADatatype>()) {
                const auto config = std::dynamic_pointer_cast<ImageFiltersConfig>(message);
                if(!config) {
                    logger->debug("ImageFilters: Received null ImageFiltersConfig");
                    continue;
                }
                chain.apply(*config, *logger);
            }
            frame = input.get<ImgFrame>();
        }
        const auto received = std::chrono::steady_clock::now();
        if(!frame) {
            logger->error("ImageFilters: Input frame is nullptr");
            break;
        }
        const auto filtered = chain.run(frame);
        if(!filtered) {
            logger->warn("ImageFilters: frame {} skipped: its payload of {} bytes is shorter than {}x{} pixels", frame->getSequenceNum(), frame->getData().size(), frame->getWidth(), frame->getHeight());
            continue;
        }
        const auto processed = std::chrono::steady_clock::now();
        {
            auto blocked = outputBlockEvent();
            output.send(filtered);
        }
        logTiming(logger, start, received, processed, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
