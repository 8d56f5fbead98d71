// The SpatialLocationCalculator node: its settings and the host loop over the spatial engine.
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"

#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/spatial/CapturePairing.hpp"
#include "pipeline/node/host/spatial/SpatialUtils.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"
#include "zelvio/pipeline/datatype/SpatialImgDetections.hpp"
#include "zelvio/pipeline/datatype/SpatialLocationCalculatorData.hpp"

namespace zel {
namespace node {

namespace spatial = utilities::SpatialUtils;

SpatialLocationCalculator::SpatialLocationCalculator() : SpatialLocationCalculator(std::make_unique<SpatialLocationCalculatorProperties>()) {}

SpatialLocationCalculator::SpatialLocationCalculator(std::unique_ptr<SpatialLocationCalculatorProperties> props) : DeviceNodeCRTP(std::move(props)) {}

SpatialLocationCalculator::~SpatialLocationCalculator() = default;

void SpatialLocationCalculator::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
}

bool SpatialLocationCalculator::runOnHost() const {
    return runOnHost_;
}

SpatialLocationCalculatorProperties& SpatialLocationCalculator::getProperties() {
    properties.roiConfig = *initialConfig;
    return properties;
}

void SpatialLocationCalculator::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    const bool waitForConfig = inputConfig.getWaitForMessage();
    if(!current_) current_ = initialConfig;
    // A configuration from the link can hold a step the engine cannot sample with: it is refused here
    // and the one in force stays.
    auto adopt = [&](std::shared_ptr<SpatialLocationCalculatorConfig> config) {
        try {
            config->validate();
            current_ = std::move(config);
        } catch(const std::invalid_argument& e) {
            logger->error("Spatial location calculator configuration refused: {}", e.what());
        }
    };

    // Detections are placed in the depth of their own capture: both inputs are read as they come
    // and held until the two of one moment meet (a depth frame and detections that merely arrived
    // one after the other may be captures apart under load).
    spatial::CapturePairing pairing([&] { logger->warn("Depth and detections come on different clocks; they are paired as they come."); });
    // A depth frame the engine cannot read costs that frame only.
    auto usable = [&](const std::shared_ptr<ImgFrame>& depth) {
        if(!depth) {
            logger->warn("Invalid input depth. Skipping frame.");
            return false;
        }
        try {
            spatial::checkDepthFrame(*depth);
        } catch(const std::runtime_error& e) {
            logger->warn("{}", e.what());
            return false;
        }
        return true;
    };
    // A configuration taken applies to the next usable frame: while frames the engine cannot read
    // come, no further configuration is taken, so none is passed over unmeasured (one waiting input
    // would even hold the loop for a configuration the application sends only with its next frame).
    bool configAwaitsFrame = false;
    auto takeConfig = [&] {
        if(configAwaitsFrame) return;
        if(waitForConfig) {
            if(auto config = std::dynamic_pointer_cast<SpatialLocationCalculatorConfig>(inputConfig.get<ADatatype>())) {
                adopt(std::move(config));
            } else {
                logger->critical("Invalid input config.");
            }
            configAwaitsFrame = true;
        } else if(auto config = inputConfig.tryGet<SpatialLocationCalculatorConfig>()) {
            adopt(std::move(config));
            configAwaitsFrame = true;
        }
    };
    auto nextPair = [&]() {
        while(true) {
            if(auto pair = pairing.next()) return *pair;
            const auto ready = MessageQueue::getAny({{"depth", inputDepth}, {"detections", inputDetections}});
            // Nothing with no time-out: no input is open any more.
            if(ready.empty()) throw MessageQueue::QueueException();
            for(const auto& [name, message] : ready) {
                if(name == "depth") {
                    auto depth = std::dynamic_pointer_cast<ImgFrame>(message);
                    if(usable(depth)) pairing.holdDepth(std::move(depth));
                } else if(auto detections = std::dynamic_pointer_cast<ImgDetections>(message)) {
                    pairing.holdDetections(std::move(detections));
                } else {
                    logger->warn("Invalid input detections. Skipping them.");
                }
            }
        }
    };

    while(mainLoop()) {
        auto spatialDetections = std::make_shared<SpatialImgDetections>();
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> depth;
        std::shared_ptr<ImgDetections> detections;
        {
            auto event = inputBlockEvent();
            takeConfig();
            if(inputDetections.isConnected()) {
                auto pair = nextPair();
                depth = std::move(pair.depth);
                detections = std::move(pair.detections);
            } else {
                depth = std::dynamic_pointer_cast<ImgFrame>(inputDepth.get<ADatatype>());
                if(!usable(depth)) continue;
            }
            configAwaitsFrame = false;
            event.end();
        }
        const auto afterInput = std::chrono::steady_clock::now();

        auto data = std::make_shared<SpatialLocationCalculatorData>();
        data->setBufferMetadataFrom(depth);
        if(!current_->config.empty()) {
            const auto computeStart = std::chrono::system_clock::now();
            spatial::computeSpatialData(depth, current_->config, data->spatialLocations, *logger);
            logger->trace("Time to compute spatial data: {} us",
                          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - computeStart).count());
        }
        if(detections) {
            const auto computeStart = std::chrono::system_clock::now();
            spatial::computeSpatialDetections(*depth, *current_, *detections, *spatialDetections, *logger);
            logger->trace("Time to compute spatial detections: {} us",
                          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - computeStart).count());
            spatial::carryDetectionsMessage(*detections, *current_, *spatialDetections);
        }
        const auto afterProcessing = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent();
            outputDetections.send(spatialDetections);
            out.send(data);
            passthroughDepth.send(depth);
            event.end();
        }
        logTiming(logger, start, afterInput, afterProcessing, std::chrono::steady_clock::now());
    }
}

}  // namespace node
}  // namespace zel
