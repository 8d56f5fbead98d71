// The ObjectTracker node: its settings and the host loop that drives the tracker engine.
#include "zelvio/pipeline/node/ObjectTracker.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/tracker/OCSTracker.hpp"
#include "pipeline/node/host/tracker/TrackerInput.hpp"
#include "pipeline/node/host/tracker/TrackerPairing.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"

namespace zel {
namespace node {

// Drives a tracker engine from two input streams: run reads tracker frames and detections, pairs
// them into rounds, and sends the tracklets of each round together with the messages they came
// from. The setters only store values. run copies the threshold and the labels before its loop, so
// setting them later does not reach a loop already running. While it runs, settings arrive as
// messages on inputConfig.
ObjectTracker::ObjectTracker() : ObjectTracker(std::make_unique<ObjectTrackerProperties>()) {}

ObjectTracker::ObjectTracker(std::unique_ptr<ObjectTrackerProperties> props) : DeviceNodeCRTP(std::move(props)) {}

ObjectTracker::~ObjectTracker() = default;

void ObjectTracker::setTrackerThreshold(float threshold) {
    properties.trackerThreshold = threshold;
}
void ObjectTracker::setMaxObjectsToTrack(int maxObjectsToTrack) {
    properties.maxObjectsToTrack = maxObjectsToTrack;
}
void ObjectTracker::setDetectionLabelsToTrack(std::vector<std::uint32_t> labels) {
    properties.detectionLabelsToTrack = std::move(labels);
}
void ObjectTracker::setTrackerType(TrackerType type) {
    properties.trackerType = type;
}
void ObjectTracker::setTrackerIdAssignmentPolicy(TrackerIdAssignmentPolicy policy) {
    properties.trackerIdAssignmentPolicy = policy;
}
void ObjectTracker::setTrackingPerClass(bool trackingPerClass) {
    properties.trackingPerClass = trackingPerClass;
}
void ObjectTracker::setOcclusionRatioThreshold(float threshold) {
    properties.occlusionRatioThreshold = threshold;
}
void ObjectTracker::setTrackletMaxLifespan(std::uint32_t lifespan) {
    properties.trackletMaxLifespan = lifespan;
}
void ObjectTracker::setTrackletBirthThreshold(std::uint32_t threshold) {
    properties.trackletBirthThreshold = threshold;
}
void ObjectTracker::setSpatialAssociation(bool spatialAssociation) {
    properties.spatialAssociation = spatialAssociation;
}
// Limited to the range 0 to 1, so 1.7 is stored as 1 and -0.2 as 0.
void ObjectTracker::setSpatialAssociationWeight(float weight) {
    properties.spatialAssociationWeight = std::clamp(weight, 0.0f, 1.0f);
}
// Values below 0.001 are raised to it, so passing 0 stores a small positive distance.
void ObjectTracker::setSpatialDistanceThreshold(float threshold) {
    properties.spatialDistanceThreshold = std::max(threshold, 0.001f);
}
// Negative values become 0, and 0 itself is accepted, unlike in the distance threshold above.
void ObjectTracker::setSpatialDepthAwareScale(float scale) {
    properties.spatialDepthAwareScale = scale < 0.0f ? 0.0f : scale;
}
void ObjectTracker::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}
bool ObjectTracker::runOnHost() const {
    return runOnHost_;
}

// Fractions are cut off toward zero, so x = 10.9 becomes 10. A normalized rectangle is refused
// because its fractions would nearly all end up as 0.
cv::Rect toCvRect(const Rect& rect) {
    if(rect.isNormalized()) throw std::runtime_error("zel::Rect must not be normalized in conversion to cv::Rect");
    return cv::Rect(static_cast<int>(rect.x), static_cast<int>(rect.y), static_cast<int>(rect.width), static_cast<int>(rect.height));
}

Rect fromCvRect(const cv::Rect& rect) {
    return Rect(static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.width), static_cast<float>(rect.height));
}

void ObjectTracker::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const float threshold = properties.trackerThreshold;
    const auto labels = properties.detectionLabelsToTrack;
    // Only warns; the same engine runs whatever type was chosen.
    if(properties.trackerType != TrackerType::SHORT_TERM_IMAGELESS) {
        logger->warn("Selected tracker type is not supported on QEL4, using SHORT_TERM_IMAGELESS instead");
    }
    // Lives outside the loop, so its tracks carry over from one round to the next.
    impl::OCSTracker tracker(properties);

    // Tracker frames and detections are read as they come and paired by their capture: detections
    // that come behind their frames (a spatial detector waits for the depth of its capture) are
    // tracked on the frame they were made for, not on whichever frame came next.
    impl::TrackerPairing pairing([&] { logger->warn("Tracker frames and detections come on different clocks; they are paired as they come."); });
    impl::DetectionFrames detectionFrames;
    // Serves rounds that can already be paired before it waits for more input. It ends by
    // returning a round or by throwing once no input is open, and that exception also ends run.
    auto nextRound = [&]() {
        while(true) {
            if(auto round = pairing.next()) return *round;
            // Waits on both inputs at once, so that late detections do not keep frames from being
            // read.
            const auto ready = MessageQueue::getAny({{"trackerFrame", inputTrackerFrame}, {"detections", inputDetections}});
            // Nothing with no time-out: no input is open any more.
            if(ready.empty()) throw MessageQueue::QueueException();
            for(const auto& [name, message] : ready) {
                if(name == "trackerFrame") {
                    // A message that is not an ImgFrame is dropped here without entering the
                    // pairing.
                    if(auto frame = std::dynamic_pointer_cast<ImgFrame>(message)) pairing.holdTrackerFrame(std::move(frame));
                    continue;
                }
                // Detections without a transformation come with the frame they were made on.
                impl::DetectionFrame detectionFrame;
                if(impl::needsDetectionFrame(*message)) {
                    logger->debug("Transformation is not set for input detections, inputDetectionFrame is required");
                    // The helper gets a callback, so inputDetectionFrame is read only when
                    // detections need a frame; those with their own transformation never wait for
                    // it.
                    detectionFrame = detectionFrames.frameFor(*message, [&] { return inputDetectionFrame.get<ImgFrame>(); });
                }
                pairing.holdDetections(message, std::move(detectionFrame.frame), detectionFrame.ofCapture);
            }
        }
    };

    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        impl::TrackerRound round;
        std::shared_ptr<ObjectTrackerConfig> config;
        {
            // Spans the wait for the round and for the config, so both count as time blocked on
            // input.
            auto event = inputBlockEvent();
            round = nextRound();
            // This only logs. The round still goes on to trackRound, and the same test further
            // down keeps the message off passthroughDetections.
            if(round.detections && !impl::carriesDetections(round.detections.get())) {
                logger->error("Input detection must be either ImgDetection or SpatialImgDetection type! Skipping.");
            }
            // In waiting mode every round takes one config and blocks until it comes. Otherwise a
            // config is taken if one is there, and the pointer stays null if not, as it does for a
            // message of another type.
            if(inputConfig.getWaitForMessage()) {
                config = std::dynamic_pointer_cast<ObjectTrackerConfig>(inputConfig.get<ADatatype>());
            } else {
                config = inputConfig.tryGet<ObjectTrackerConfig>();
            }
            event.end();
        }
        // A round without a tracker frame sends nothing, though a config read for it has been used
        // up.
        if(!round.trackerFrame) continue;
        const auto afterInput = std::chrono::steady_clock::now();

        const auto tracklets = impl::trackRound(tracker, round, config.get(), threshold, labels);
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            out.send(tracklets);
            passthroughTrackerFrame.send(round.trackerFrame);
            if(impl::carriesDetections(round.detections.get())) {
                passthroughDetections.send(round.detections);
                // The frame goes out only when the round has one and marks it for passing on.
                if(round.detectionFrame && round.passDetectionFrame) passthroughDetectionFrame.send(round.detectionFrame);
            }
            event.end();
        }
        // The four times bound three spans: waiting for input, tracking and sending.
        logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
