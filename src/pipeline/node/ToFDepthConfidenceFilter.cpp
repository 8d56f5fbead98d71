// The ToF depth confidence filter node: presets, placement and the host loop.
#include "zelvio/pipeline/node/ToFDepthConfidenceFilter.hpp"

#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/filters/DepthConfidence.hpp"
#include "zelvio/device/Device.hpp"

namespace zel {
namespace node {

// Turns each pair of depth and amplitude frames into a filtered depth frame and a confidence
// frame. onStart takes the threshold from the initial configuration, and run carries it from pair
// to pair, updating it from configuration messages. The pixel work is done by
// impl::applyDepthConfidence, which run shares with applyDepthConfidenceFilter; when it reports
// failure, run skips the pair with a warning and the other method throws.
ToFDepthConfidenceFilter::~ToFDepthConfidenceFilter() = default;

std::shared_ptr<ToFDepthConfidenceFilter> ToFDepthConfidenceFilter::build(ImageFiltersPresetMode mode) {
    setDefaultProfilePreset(mode);
    return std::static_pointer_cast<ToFDepthConfidenceFilter>(shared_from_this());
}

std::shared_ptr<ToFDepthConfidenceFilter> ToFDepthConfidenceFilter::build(Output& depthSource, Output& amplitudeSource, ImageFiltersPresetMode mode) {
    depthSource.link(depth);
    amplitudeSource.link(amplitude);
    return build(mode);
}

void ToFDepthConfidenceFilter::setDefaultProfilePreset(ImageFiltersPresetMode mode) {
    initialConfig->setProfilePreset(mode);
}

void ToFDepthConfidenceFilter::setRunOnHost(bool runOnHost) {
    const auto device = getDevice();
    // Applies only if a device is known; without one the request is accepted. A refusal leaves
    // runOnHost_ as it was.
    if(!runOnHost && device && device->getPlatform() == Platform::QEL2) {
        throw std::runtime_error("DepthConfidenceFilter: Running on device is not supported on QEL2");
    }
    runOnHost_ = runOnHost;
}

ToFDepthConfidenceFilterProperties& ToFDepthConfidenceFilter::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

// All four frames are dereferenced without a check, so none may be null.
void ToFDepthConfidenceFilter::applyDepthConfidenceFilter(std::shared_ptr<ImgFrame> depthFrame,
                                                          std::shared_ptr<ImgFrame> amplitudeFrame,
                                                          std::shared_ptr<ImgFrame> filteredDepthFrame,
                                                          std::shared_ptr<ImgFrame> confidenceFrame,
                                                          float threshold) {
    if(!impl::applyDepthConfidence(*depthFrame, *amplitudeFrame, *filteredDepthFrame, *confidenceFrame, threshold)) {
        throw std::runtime_error("DepthConfidenceFilter: the depth or amplitude frame holds fewer pixels than the depth frame's size");
    }
}

namespace {

std::shared_ptr<ImgFrame> raw16Like(const std::shared_ptr<ImgFrame>& depth) {
    auto frame = std::make_shared<ImgFrame>();
    frame->setMetadata(depth);
    // Set after the metadata, so RAW16 stands whatever type the depth frame had.
    frame->setType(ImgFrame::Type::RAW16);
    // Two zeroed bytes per pixel: 640x480 gives 614,400 bytes. The cast comes first so that the
    // product is computed in size_t.
    frame->setData(std::vector<std::uint8_t>(static_cast<std::size_t>(depth->getWidth()) * depth->getHeight() * 2, 0));
    return frame;
}

}  // namespace

void ToFDepthConfidenceFilter::onStart() {
    DeviceNodeCRTP::onStart();
    // run starts from this copy; once it is running, a new threshold has to come through
    // inputConfig.
    startThreshold_ = getProperties().initialConfig.confidenceThreshold;
}

void ToFDepthConfidenceFilter::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    float threshold = startThreshold_;
    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> depthFrame;
        std::shared_ptr<ImgFrame> amplitudeFrame;
        {
            auto blocked = inputBlockEvent();
            // Empties the queue without waiting, and the last configuration wins: after 0.2 and
            // 0.5 the threshold is 0.5. One that arrives during the wait for frames below applies
            // to the next pair.
            while(const auto message = inputConfig.tryGet<ADatatype>()) {
                if(const auto config = std::dynamic_pointer_cast<ToFDepthConfidenceFilterConfig>(message)) threshold = config->confidenceThreshold;
            }
            // Frames are paired by order of arrival, with no comparison of sequence numbers, so
            // both inputs have to stay in step.
            depthFrame = depth.get<ImgFrame>();
            amplitudeFrame = amplitude.get<ImgFrame>();
        }
        if(!depthFrame || !amplitudeFrame) {
            logger->error("DepthConfidenceFilter: Input frame is nullptr");
            // Ends the whole loop, not just this pair.
            break;
        }
        // A threshold of exactly 0 turns the filter off: the input frames are passed on, and the
        // confidence output then carries the amplitude frame itself.
        if(threshold == 0.0f) {
            auto blocked = outputBlockEvent();
            filteredDepth.send(depthFrame);
            confidence.send(amplitudeFrame);
            continue;
        }
        const auto received = std::chrono::steady_clock::now();
        // New frames for each pair, since receivers may still hold the ones sent before.
        auto filtered = raw16Like(depthFrame);
        auto levels = raw16Like(depthFrame);
        if(!impl::applyDepthConfidence(*depthFrame, *amplitudeFrame, *filtered, *levels, threshold)) {
            logger->warn("DepthConfidenceFilter: frame pair {} skipped: a payload holds fewer than {}x{} pixels", depthFrame->getSequenceNum(), depthFrame->getWidth(), depthFrame->getHeight());
            // Nothing is sent for this pair, so the two outputs stay matched.
            continue;
        }
        const auto processed = std::chrono::steady_clock::now();
        {
            auto blocked = outputBlockEvent();
            filteredDepth.send(filtered);
            confidence.send(levels);
        }
        logTiming(logger, start, received, processed, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
