// The ImageFilters node's declaration side: its initial chain and presets.
#include "zelvio/pipeline/node/ImageFilters.hpp"

#include <stdexcept>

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

void ImageFilters::run() {
    // The filter engine is not part of this library build; saying so beats dropping frames silently.
    logger->error("ImageFilters: filtering on the host is not available in this build; no frames will be sent on 'output'.");
}

}  // namespace node
}  // namespace zel
