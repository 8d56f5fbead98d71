// The rectification node's settings. Its remap runs on the device; a host run reports that it
// cannot do the work instead of passing frames through unrectified.
#include "zelvio/pipeline/node/Rectification.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <spdlog/async_logger.h>

namespace zel {
namespace node {

Rectification::~Rectification() = default;

Rectification& Rectification::setOutputSize(unsigned width, unsigned height) {
    properties.outputWidth = width;
    properties.outputHeight = height;
    return *this;
}

Rectification& Rectification::setBackend(RectificationProperties::Backend backend) {
    properties.backend = backend;
    return *this;
}

Rectification& Rectification::setAlphaScaling(float alpha) {
    if(!(std::fabs(alpha) <= std::numeric_limits<float>::max())) throw std::invalid_argument("Rectification alphaScaling must be finite");
    properties.alphaScaling = alpha;
    return *this;
}

void Rectification::run() {
    if(logger) logger->error("{} cannot run on the host in this build; run it on the device", getName());
}

}  // namespace node
}  // namespace zel
