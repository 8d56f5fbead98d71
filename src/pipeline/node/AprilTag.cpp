// The AprilTag node: its settings, its placement by platform and the host loop over the AprilTag engine.
#include "zelvio/pipeline/node/AprilTag.hpp"

#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/apriltag/AprilTagDetector.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/AprilTags.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

// Detects tags in each incoming frame and sends the tag list followed by the frame it came from.
// Placement is settled in buildStage1, then onStart takes a snapshot of the properties, and run
// works from that snapshot alone. Configuration messages reconfigure the one detector that serves
// the whole run, so a change holds for later frames until the next one arrives.
AprilTag::AprilTag() : AprilTag(std::make_unique<AprilTagProperties>()) {}

AprilTag::AprilTag(std::unique_ptr<AprilTagProperties> props) : DeviceNodeCRTP(std::move(props)) {}

AprilTag::~AprilTag() = default;

void AprilTag::setWaitForConfigInput(bool wait) {
    properties.inputConfigSync = wait;
}

bool AprilTag::getWaitForConfigInput() const {
    return properties.inputConfigSync;
}

void AprilTag::setNumThreads(int numThreads) {
    properties.numThreads = numThreads;
}

int AprilTag::getNumThreads() const {
    return properties.numThreads;
}

void AprilTag::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}

bool AprilTag::runOnHost() const {
    return runOnHost_;
}

AprilTagProperties& AprilTag::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void AprilTag::buildInternal() {
    const auto device = getDevice();
    // Placement follows from the device alone and replaces the value held before: no device, QEL2
    // or QEL3 gives host, any other platform gives device.
    runOnHost_ = !device || device->getPlatform() == Platform::QEL2 || device->getPlatform() == Platform::QEL3;
    if(logger) logger->info("AprilTag node running on host: {}", runOnHost_ ? "true" : "false");
}

void AprilTag::buildStage1() {
    buildInternal();
}

void AprilTag::onStart() {
    DeviceNodeCRTP::onStart();
    // Goes through getProperties so that the snapshot includes the current initialConfig; setters
    // called after this point do not affect the run.
    startSettings_ = getProperties();
}

void AprilTag::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const auto& settings = startSettings_;
    engine::AprilTagDetector detector(settings.numThreads);
    detector.configure(settings.initialConfig);
    // The grey image of the last frame that needed a conversion, kept for the next one.
    cv::Mat scratch;

    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> frame;
        {
            auto event = inputBlockEvent();
            std::shared_ptr<AprilTagConfig> config;
            // In sync mode every pass blocks for one configuration message before it takes a
            // frame, so frames advance only as fast as configurations arrive. Otherwise a waiting
            // configuration is used and an empty queue costs no time.
            if(settings.inputConfigSync) {
                config = std::dynamic_pointer_cast<AprilTagConfig>(inputConfig.get<ADatatype>());
            } else {
                config = inputConfig.tryGet<AprilTagConfig>();
            }
            try {
                if(config) detector.configure(*config);
            } catch(const std::invalid_argument& e) {
                // A value the detector cannot work with: the configuration in use stays.
                logger->error("AprilTag node: configuration refused: {}", e.what());
            }
            // Taken after the configuration, so a new one already applies to this frame.
            frame = std::dynamic_pointer_cast<ImgFrame>(inputImage.get<ADatatype>());
            event.end();
        }
        // A message that is not an image casts to null and yields no output, though a
        // configuration taken in the same pass stays applied.
        if(!frame) continue;
        const auto afterInput = std::chrono::steady_clock::now();

        auto tags = std::make_shared<AprilTags>();
        try {
            tags->aprilTags = detector.detect(engine::greyOf(*frame, scratch));
        } catch(const std::runtime_error& e) {
            logger->error("AprilTag node: frame {} skipped: {}", frame->getSequenceNum(), e.what());
            // Skips both sends, so the tag output and the passthrough stay paired frame for frame.
            continue;
        }
        // The tags carry the frame's metadata and transformation, so a consumer can match them to
        // the frame and relate their coordinates to it.
        tags->setBufferMetadataFrom(frame);
        tags->setTransformation(frame->transformation);
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            out.send(tags);
            passthroughInputImage.send(frame);
            event.end();
        }
        // The four time points bound three spans: waiting for input, detection, and sending.
        logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
        logger->trace("Detected {} april tags", tags->aprilTags.size());
    }
}

}  // namespace node
}  // namespace zel
