// The SegmentationParser node: settings, placement at build time, and the host loop over the shared
// segmentation decoder.
#include "zelvio/pipeline/node/SegmentationParser.hpp"

#include <iostream>
#include <stdexcept>

#include "pipeline/node/host/segmentation/SegmentationParsing.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/SegmentationMask.hpp"

namespace zel {
namespace node {

namespace {

namespace utils = utilities::SegmentationParserUtils;

}  // namespace

// The logger is dereferenced without a check, so the caller must pass a pointer that holds one.
std::string checkTensorName(const NNData& data, const std::string& name, std::shared_ptr<spdlog::async_logger>& logger) {
    return utils::checkTensorName(data, name, *logger);
}

SegmentationParser::SegmentationParser() : SegmentationParser(std::make_unique<SegmentationParserProperties>()) {}

SegmentationParser::SegmentationParser(std::unique_ptr<SegmentationParserProperties> props) : DeviceNodeCRTP(std::move(props)) {}

SegmentationParser::~SegmentationParser() = default;

void SegmentationParser::setLabels(const std::vector<std::string>& labels) {
    properties.labels = labels;
}
std::vector<std::string> SegmentationParser::getLabels() const {
    return properties.labels;
}
void SegmentationParser::setBackgroundClass(bool backgroundClass) {
    properties.backgroundClass = backgroundClass;
}
bool SegmentationParser::getBackgroundClass() const {
    return properties.backgroundClass;
}
void SegmentationParser::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}
bool SegmentationParser::runOnHost() const {
    return runOnHost_;
}

SegmentationParserProperties& SegmentationParser::getProperties() {
    return properties;
}

// Settles where the node runs once the device is known. On QEL2 it turns the host flag on even if
// setRunOnHost(false) was called, so runOnHost() can answer false before the build and true after
// it. With no device, or on another platform, the caller's choice stands.
void SegmentationParser::buildInternal() {
    const auto device = getDevice();
    if(!device || device->getPlatform() != Platform::QEL2 || runOnHost_) return;
    runOnHost_ = true;
    if(logger) {
        logger->info("For QEL2 platform, running on host.");
    } else {
        std::cout << "SegmentationParser: For QEL2 platform, running on host." << std::endl;
    }
}

void SegmentationParser::buildStage1() {
    buildInternal();
}

void SegmentationParser::validateTensor(std::optional<TensorInfo>& info) {
    utils::validateTensor(info, properties);
}

void SegmentationParser::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    // These three settings are read once, before the loop: changing them while the node runs has
    // no effect on it. The rest of the properties are handed to the parser anew for each message.
    const bool waitForConfig = inputConfig.getWaitForMessage();
    const std::string outputName = properties.networkOutputName;
    const bool classesInOneLayer = properties.classesInOneLayer;
    // Must come before the copy below, which dereferences the pointer.
    if(!initialConfig) throw std::runtime_error("SegmentationParser config is not initialized.");
    // The loop works on its own copy: a configuration that arrived as a message is shared with its
    // sender and other receivers and is never written. Only the initial configuration, which belongs to
    // this node, shows the threshold the loop settled on.
    SegmentationParserConfig effective = *initialConfig;
    bool fromInitial = true;
    // Validates before it copies, so a refused configuration leaves the previous one in force and
    // the loop goes on. Only std::invalid_argument counts as a refusal; another exception leaves
    // run(). The pointer must not be null, which both callers check.
    auto adopt = [&](const std::shared_ptr<SegmentationParserConfig>& config) {
        try {
            config->validate();
        } catch(const std::invalid_argument& e) {
            logger->error("Segmentation parser configuration refused: {}", e.what());
            return;
        }
        effective = *config;
        // Never set back: after the first accepted message the initial configuration is no longer
        // written.
        fromInitial = false;
    };

    while(mainLoop()) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ADatatype> message;
        {
            auto event = inputBlockEvent();
            // The configuration is taken before the tensor, so it already applies to the tensor
            // read next. When waiting, each round uses up one configuration, even if its tensor is
            // then skipped: with configurations A, B and inputs bad, good, the good one is parsed
            // with B.
            if(waitForConfig) {
                auto config = std::dynamic_pointer_cast<SegmentationParserConfig>(inputConfig.get<ADatatype>());
                if(config) {
                    adopt(config);
                } else {
                    logger->error("Invalid input config.");
                }
            } else if(auto config = inputConfig.tryGet<SegmentationParserConfig>()) {
                adopt(config);
            }
            message = input.get<ADatatype>();
            // The cast gives null for a missing message and for one of another type alike. Such a
            // round sends nothing, so there can be fewer masks than inputs.
            if(!std::dynamic_pointer_cast<NNData>(message)) {
                logger->error("NN Data is empty. Skipping processing.");
                continue;
            }
            event.end();
        }
        const auto nnData = std::dynamic_pointer_cast<NNData>(message);
        const auto afterInput = std::chrono::steady_clock::now();
        auto mask = utils::parseSegmentation(*nnData, properties, outputName, classesInOneLayer, effective, *logger);
        // Has to follow the parse, which works on `effective`.
        if(fromInitial) initialConfig->setConfidenceThreshold(effective.confidenceThreshold);
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            out.send(mask);
            event.end();
        }
        // The first span, from start to afterInput, includes the time spent waiting for messages,
        // not just work.
        logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
