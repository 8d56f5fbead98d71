// The edge detector and feature tracker: settings and the initial configuration they carry.
#include "zelvio/pipeline/node/EdgeDetector.hpp"
#include "zelvio/pipeline/node/FeatureTracker.hpp"

namespace zel {
namespace node {

EdgeDetector::~EdgeDetector() = default;

void EdgeDetector::setNumFramesPool(int frames) {
    properties.numFramesPool = frames;
}
void EdgeDetector::setMaxOutputFrameSize(int maxFrameSize) {
    properties.outputFrameSize = maxFrameSize;
}
EdgeDetectorProperties& EdgeDetector::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

FeatureTracker::~FeatureTracker() = default;

void FeatureTracker::setHardwareResources(int numShaves, int numMemorySlices) {
    properties.numShaves = numShaves;
    properties.numMemorySlices = numMemorySlices;
}
FeatureTrackerProperties& FeatureTracker::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

}  // namespace node
}  // namespace zel
