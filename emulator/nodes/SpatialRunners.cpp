// The spatial, marker, alignment and tracking nodes on the emulated device: SpatialLocationCalculator,
// AprilTag, ImageAlign, Align and ObjectTracker run the engines the library's host nodes run
// (src/pipeline/node/host/spatial, apriltag, align and tracker).
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "nodes/ImageLike.hpp"
#include "nodes/Runners.hpp"
#include "pipeline/node/host/align/AlignSessions.hpp"
#include "pipeline/node/host/apriltag/AprilTagDetector.hpp"
#include "pipeline/node/host/spatial/CapturePairing.hpp"
#include "pipeline/node/host/spatial/SpatialUtils.hpp"
#include "pipeline/node/host/tracker/OCSTracker.hpp"
#include "pipeline/node/host/tracker/TrackerInput.hpp"
#include "pipeline/node/host/tracker/TrackerPairing.hpp"
#include "zelvio/pipeline/datatype/AlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTagConfig.hpp"
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"
#include "zelvio/pipeline/datatype/Tracklets.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorConfig.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"
#include "zelvio/properties/AlignProperties.hpp"
#include "zelvio/properties/AprilTagProperties.hpp"
#include "zelvio/properties/ImageAlignProperties.hpp"
#include "zelvio/properties/ObjectTrackerProperties.hpp"
#include "zelvio/properties/SpatialLocationCalculatorProperties.hpp"

namespace zel {
namespace emulator {
namespace {

namespace spatial = utilities::SpatialUtils;

// A frame or configuration the engine cannot use costs that frame only: the device reports it and
// goes on with the configuration it had.
class SpatialLocationCalculatorRunner final : public ThreadedRunner {
   public:
    SpatialLocationCalculatorRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec), logger_(*spdlog::default_logger()), configWaits_(spec.waitsForMessage("", "inputConfig")) {
        config_ = std::make_shared<SpatialLocationCalculatorConfig>(decodeProperties<SpatialLocationCalculatorProperties>(spec).roiConfig);
        config_->validate();
        configInput_ = declareInput("", "inputConfig", false, 4);
        detectionsInput_ = declareInput("", "inputDetections", true, 1);
        depthInput_ = declareInput("", "inputDepth", false, 4);
        declareOutput("", "out");
        declareOutput("", "outputDetections");
        declareOutput("", "passthroughDepth");
    }

   private:
    using Detections = std::shared_ptr<ImgDetections>;
    using Depth = std::shared_ptr<ImgFrame>;

    void loop() override {
        const bool withDetections = isConnected({"", "inputDetections"});
        while(running()) {
            if(!withDetections) {
                nextConfig();
                if(auto depth = usable(depthInput_->get<ADatatype>())) compute(depth, nullptr);
                continue;
            }
            collect();
            while(const auto pair = pairing_.next()) {
                nextConfig();
                compute(pair->depth, pair->detections);
            }
        }
    }

    // At most one configuration is taken per result, as on the host, so configurations sent
    // together take effect on consecutive results in order. An application that makes the
    // configuration input wait sends one configuration per result. A configuration taken waits for
    // the next usable frame: frames the engine cannot read never use one up.
    void nextConfig() {
        if(configAwaitsFrame_) return;
        if(!configWaits_) {
            if(auto config = configInput_->tryGet<SpatialLocationCalculatorConfig>()) {
                adopt(std::move(config));
                configAwaitsFrame_ = true;
            }
            return;
        }
        const auto message = configInput_->get<ADatatype>();
        if(auto config = std::dynamic_pointer_cast<SpatialLocationCalculatorConfig>(message)) {
            adopt(std::move(config));
        } else if(message) {
            spdlog::critical("SpatialLocationCalculator (id {}): Invalid input config.", spec_.id);
        }
        configAwaitsFrame_ = message != nullptr;
    }

    // The frame, when the engine can read it as depth; else it is reported and skipped.
    Depth usable(const std::shared_ptr<ADatatype>& message) const {
        auto depth = std::dynamic_pointer_cast<ImgFrame>(message);
        if(!depth) {
            if(message) spdlog::warn("SpatialLocationCalculator (id {}): a depth message that is no frame was skipped", spec_.id);
            return nullptr;
        }
        try {
            spatial::checkDepthFrame(*depth);
        } catch(const std::runtime_error& e) {
            spdlog::warn("SpatialLocationCalculator (id {}): depth frame {} skipped: {}", spec_.id, depth->getSequenceNum(), e.what());
            return nullptr;
        }
        return depth;
    }

    // Takes what either input holds, waiting until one holds something (or the node stops). Both
    // are read as they come, so a depth that is late does not hold the detections back at their
    // source (whose captures would then be missing when their depth comes).
    void collect() {
        const auto ready = MessageQueue::getAny({{"depth", *depthInput_}, {"detections", *detectionsInput_}});
        for(const auto& [name, message] : ready) {
            if(name == "depth") {
                if(auto depth = usable(message)) pairing_.holdDepth(std::move(depth));
            } else if(auto detections = std::dynamic_pointer_cast<ImgDetections>(message)) {
                pairing_.holdDetections(std::move(detections));
            } else {
                spdlog::warn("SpatialLocationCalculator (id {}): a detections message of another type was skipped", spec_.id);
            }
        }
    }

    // Measures a usable frame with the configuration taken for it.
    void compute(const Depth& depth, const Detections& detections) {
        configAwaitsFrame_ = false;
        auto data = std::make_shared<SpatialLocationCalculatorData>();
        auto spatialDetections = std::make_shared<SpatialImgDetections>();
        try {
            data->setBufferMetadataFrom(depth);
            if(!config_->config.empty()) spatial::computeSpatialData(depth, config_->config, data->spatialLocations, logger_);
            if(detections) {
                spatial::computeSpatialDetections(*depth, *config_, *detections, *spatialDetections, logger_);
                spatial::carryDetectionsMessage(*detections, *config_, *spatialDetections);
            }
        } catch(const std::exception& e) {
            spdlog::warn("SpatialLocationCalculator (id {}): depth frame {} skipped: {}", spec_.id, depth->getSequenceNum(), e.what());
            return;
        }
        send({"", "outputDetections"}, spatialDetections);
        send({"", "out"}, data);
        send({"", "passthroughDepth"}, depth);
    }

    void adopt(std::shared_ptr<SpatialLocationCalculatorConfig> config) {
        try {
            config->validate();
            config_ = std::move(config);
        } catch(const std::invalid_argument& e) {
            spdlog::warn("SpatialLocationCalculator (id {}): configuration refused: {}", spec_.id, e.what());
        }
    }

    spdlog::logger& logger_;
    const bool configWaits_;
    bool configAwaitsFrame_ = false;
    std::shared_ptr<SpatialLocationCalculatorConfig> config_;
    std::shared_ptr<MessageQueue> configInput_;
    std::shared_ptr<MessageQueue> detectionsInput_;
    std::shared_ptr<MessageQueue> depthInput_;
    // Detections read the depth of their own capture (the device's capture time, on the grid the
    // cameras share): their boxes never read the depth of a scene that has moved on.
    spatial::CapturePairing pairing_{
        [this] { spdlog::warn("SpatialLocationCalculator (id {}): depth and detections come on different clocks; they are paired as they come", spec_.id); }};
};

// The detector's worker threads are the host's business (the count never travels); the device
// detects on the runner's thread.
class AprilTagRunner final : public ThreadedRunner {
   public:
    AprilTagRunner(const NodeSpec& spec, RunnerContext&) : ThreadedRunner(spec) {
        properties_ = decodeProperties<AprilTagProperties>(spec);
        configInput_ = declareInput("", "inputConfig", false, 4);
        imageInput_ = declareInput("", "inputImage", false, 4);
        declareOutput("", "out");
        declareOutput("", "outConfig");
        declareOutput("", "passthroughInputImage");
    }

   private:
    void loop() override {
        engine::AprilTagDetector detector(1);
        detector.configure(properties_.initialConfig);
        cv::Mat scratch;
        while(running()) {
            const auto config = properties_.inputConfigSync ? configInput_->get<AprilTagConfig>() : configInput_->tryGet<AprilTagConfig>();
            try {
                if(config) detector.configure(*config);
            } catch(const std::exception& e) {
                spdlog::warn("AprilTag (id {}): configuration refused: {}", spec_.id, e.what());
            }
            const auto frame = imageInput_->get<ImgFrame>();
            if(!frame) continue;
            auto tags = std::make_shared<AprilTags>();
            try {
                tags->aprilTags = detector.detect(engine::greyOf(*frame, scratch));
            } catch(const std::exception& e) {
                spdlog::warn("AprilTag (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
                continue;
            }
            tags->setBufferMetadataFrom(frame);
            tags->setTransformation(frame->transformation);
            send({"", "out"}, tags);
            send({"", "passthroughInputImage"}, frame);
        }
    }

    AprilTagProperties properties_;
    std::shared_ptr<MessageQueue> configInput_;
    std::shared_ptr<MessageQueue> imageInput_;
};

// A frame straight from a camera that an aligner keeps (ImageAlign's target until a newer one comes,
// Align's while it waits for its configuration) would hold a frame of that camera's pool: aligners
// keep it without its pixels (withoutPixels), which no aligner reads.

// The static depth plane an aligner uses for its next message, from configuration input `input`
// (ImageAlignConfig or AlignConfig). An application that makes the input wait (`waits`) sends one
// for every message, and another kind of message leaves the plane as it was; otherwise one is taken
// per message, as on the host, so configurations sent together apply to consecutive messages.
template <typename ConfigT>
void followStaticDepthPlane(MessageQueue& input, bool waits, std::uint16_t& staticDepthPlane) {
    if(waits) {
        if(const auto config = std::dynamic_pointer_cast<ConfigT>(input.get<ADatatype>())) staticDepthPlane = config->staticDepthPlane;
        return;
    }
    if(const auto config = input.tryGet<ConfigT>()) staticDepthPlane = config->staticDepthPlane;
}

// A frame the device cannot align costs that frame: it is reported and the runner goes on.
class ImageAlignRunner final : public ThreadedRunner {
   public:
    ImageAlignRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec), logger_(*spdlog::default_logger()), configWaits_(spec.waitsForMessage("", "inputConfig")) {
        properties_ = decodeProperties<ImageAlignProperties>(spec);
        configInput_ = declareInput("", "inputConfig", false, 4);
        input_ = declareInput("", "input", false, 4);
        alignToInput_ = declareInput("", "inputAlignTo", false, 1);
        declareOutput("", "outputAligned");
        declareOutput("", "passthroughInput");
    }

   private:
    void loop() override {
        align::ImageAlignSession session;
        std::uint16_t staticDepthPlane = properties_.initialConfig.staticDepthPlane;
        std::shared_ptr<ImgFrame> target;
        while(running()) {
            const auto frame = input_->get<ImgFrame>();
            updateTarget(target);
            updateConfig(staticDepthPlane);
            if(!frame || !target) continue;
            try {
                if(auto aligned = session.process(*frame, *target, staticDepthPlane, properties_.alignWidth, properties_.alignHeight, logger_)) {
                    send({"", "outputAligned"}, aligned);
                    send({"", "passthroughInput"}, frame);
                }
            } catch(const std::exception& e) {
                spdlog::warn("ImageAlign (id {}): frame {} skipped: {}", spec_.id, frame->getSequenceNum(), e.what());
            }
        }
    }

    // The latest target frame replaces the kept one; only while none is kept does the runner wait for one.
    void updateTarget(std::shared_ptr<ImgFrame>& target) {
        auto latest = alignToInput_->tryGet<ImgFrame>();
        if(!latest && !target) latest = alignToInput_->get<ImgFrame>();
        if(latest) target = withoutPixels(*latest);
    }

    void updateConfig(std::uint16_t& staticDepthPlane) {
        if(configWaits_) logger_.trace("Receiving ImageAlign config message!");
        followStaticDepthPlane<ImageAlignConfig>(*configInput_, configWaits_, staticDepthPlane);
    }

    spdlog::logger& logger_;
    const bool configWaits_;
    ImageAlignProperties properties_;
    std::shared_ptr<MessageQueue> configInput_;
    std::shared_ptr<MessageQueue> input_;
    std::shared_ptr<MessageQueue> alignToInput_;
};

class AlignRunner final : public ThreadedRunner {
   public:
    AlignRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec),
          logger_(*spdlog::default_logger()),
          configWaits_(spec.waitsForMessage("", "inputConfig")),
          alignToWaits_(spec.waitsForMessage("", "inputAlignTo")) {
        properties_ = decodeProperties<AlignProperties>(spec);
        configInput_ = declareInput("", "inputConfig", false, 4);
        input_ = declareInput("", "input", false, 4);
        alignToInput_ = declareInput("", "inputAlignTo", false, 1);
        declareOutput("", "outputAligned");
        declareOutput("", "passthroughInput");
    }

   private:
    void loop() override {
        align::AlignSession session;
        std::uint16_t staticDepthPlane = properties_.initialConfig.staticDepthPlane;
        bool first = true;
        while(running()) {
            const auto message = input_->get<ADatatype>();
            const auto alignTo = nextAlignTo(first);
            first = false;
            updateConfig(staticDepthPlane);
            try {
                send({"", "outputAligned"}, session.process(message, alignTo, staticDepthPlane, properties_.interpolation, logger_));
                send({"", "passthroughInput"}, message);
            } catch(const std::exception& e) {
                spdlog::warn("Align (id {}): message skipped: {}", spec_.id, e.what());
            }
        }
    }

    // The first message always waits for something to align to; later ones wait only when the
    // application made the input wait, else they align to the last one when nothing new came.
    std::shared_ptr<ADatatype> nextAlignTo(bool first) {
        auto alignTo = first || alignToWaits_ ? alignToInput_->get<ADatatype>() : alignToInput_->tryGet<ADatatype>();
        if(const auto frame = std::dynamic_pointer_cast<ImgFrame>(alignTo)) return withoutPixels(*frame);
        return alignTo;
    }

    void updateConfig(std::uint16_t& staticDepthPlane) {
        followStaticDepthPlane<AlignConfig>(*configInput_, configWaits_, staticDepthPlane);
    }

    spdlog::logger& logger_;
    const bool configWaits_;
    const bool alignToWaits_;
    AlignProperties properties_;
    std::shared_ptr<MessageQueue> configInput_;
    std::shared_ptr<MessageQueue> input_;
    std::shared_ptr<MessageQueue> alignToInput_;
};

// Detections that cannot be carried into the tracker frame cost that round: reported, and the engine
// advances without them.
class ObjectTrackerRunner final : public ThreadedRunner {
   public:
    ObjectTrackerRunner(const NodeSpec& spec, RunnerContext&)
        : ThreadedRunner(spec),
          configWaits_(spec.waitsForMessage("", "inputConfig")),
          pairing_([this] { spdlog::warn("ObjectTracker (id {}): tracker frames and detections come on different clocks; they are paired as they come", spec_.id); }) {
        properties_ = decodeProperties<ObjectTrackerProperties>(spec);
        trackerFrameInput_ = declareInput("", "inputTrackerFrame", false, 4);
        detectionFrameInput_ = declareInput("", "inputDetectionFrame", false, 4);
        detectionsInput_ = declareInput("", "inputDetections", false, 4);
        configInput_ = declareInput("", "inputConfig", false, 4);
        declareOutput("", "out");
        declareOutput("", "passthroughTrackerFrame");
        declareOutput("", "passthroughDetectionFrame");
        declareOutput("", "passthroughDetections");
    }

   private:
    void loop() override {
        impl::OCSTracker tracker(properties_);
        while(running()) {
            collect();
            while(auto round = pairing_.next()) track(tracker, *round);
        }
    }

    // Takes what either input holds, waiting until one holds something (or the node stops). Both are
    // read as they come and paired by capture, so detections that come behind their frames (spatial
    // detections wait for the depth of their capture) are tracked on their own frame. A frame waiting
    // for its detections is held as a copy: a frame straight from a camera holds a frame of that
    // camera's pool of two, and with two held the camera drops every frame, those the detector
    // waits for as well, and no detections come any more.
    void collect() {
        const auto ready = MessageQueue::getAny({{"trackerFrame", *trackerFrameInput_}, {"detections", *detectionsInput_}});
        for(const auto& [name, message] : ready) {
            if(name == "trackerFrame") {
                if(auto frame = std::dynamic_pointer_cast<ImgFrame>(message)) pairing_.holdTrackerFrame(frame->clone());
                continue;
            }
            // Detections that carry their transformation never need the detection frame, so the
            // frames waiting there are let go now, for the camera's pool as above.
            if(!impl::needsDetectionFrame(*message)) {
                while(detectionFrameInput_->tryGet<ImgFrame>()) {
                }
                pairing_.holdDetections(message, nullptr);
                continue;
            }
            // A detection frame held for later detections is a copy, for the camera's pool as above.
            auto detectionFrame = detectionFrames_.frameFor(*message, [this]() -> std::shared_ptr<ImgFrame> {
                const auto frame = detectionFrameInput_->get<ImgFrame>();
                return frame ? frame->clone() : nullptr;
            });
            pairing_.holdDetections(message, std::move(detectionFrame.frame), detectionFrame.ofCapture);
        }
    }

    void track(impl::OCSTracker& tracker, const impl::TrackerRound& round) {
        // An application that makes the configuration input wait sends one per round, and the
        // round is run with it.
        const auto config = configWaits_ ? std::dynamic_pointer_cast<ObjectTrackerConfig>(configInput_->get<ADatatype>())
                                         : configInput_->tryGet<ObjectTrackerConfig>();
        std::shared_ptr<Tracklets> tracklets;
        try {
            tracklets = impl::trackRound(tracker, round, config.get(), properties_.trackerThreshold, properties_.detectionLabelsToTrack);
        } catch(const std::exception& e) {
            spdlog::warn("ObjectTracker (id {}): detections of frame {} skipped: {}", spec_.id, round.trackerFrame->getSequenceNum(), e.what());
            tracklets = impl::roundTracklets(tracker, round.trackerFrame);
        }
        send({"", "out"}, tracklets);
        send({"", "passthroughTrackerFrame"}, round.trackerFrame);
        if(impl::carriesDetections(round.detections.get())) {
            send({"", "passthroughDetections"}, round.detections);
            if(round.detectionFrame && round.passDetectionFrame) send({"", "passthroughDetectionFrame"}, round.detectionFrame);
        }
    }

    ObjectTrackerProperties properties_;
    const bool configWaits_;
    impl::TrackerPairing pairing_;
    impl::DetectionFrames detectionFrames_;
    std::shared_ptr<MessageQueue> trackerFrameInput_;
    std::shared_ptr<MessageQueue> detectionFrameInput_;
    std::shared_ptr<MessageQueue> detectionsInput_;
    std::shared_ptr<MessageQueue> configInput_;
};

}  // namespace

void addSpatialRunners(std::map<std::string, RunnerFactory>& factories) {
    factories["SpatialLocationCalculator"] = [](const NodeSpec& spec, RunnerContext& context) {
        return std::make_unique<SpatialLocationCalculatorRunner>(spec, context);
    };
    factories["ImageAlign"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ImageAlignRunner>(spec, context); };
    factories["Align"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<AlignRunner>(spec, context); };
    factories["ObjectTracker"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<ObjectTrackerRunner>(spec, context); };
    factories["AprilTag"] = [](const NodeSpec& spec, RunnerContext& context) { return std::make_unique<AprilTagRunner>(spec, context); };
}

}  // namespace emulator
}  // namespace zel
