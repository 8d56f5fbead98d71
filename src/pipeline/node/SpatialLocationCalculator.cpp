// The SpatialLocationCalculator node: its settings and the host loop over the spatial engine.
#include "zelvio/pipeline/node/SpatialLocationCalculator.hpp"

#include <chrono>
#include <stdexcept>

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

    while(mainLoop()) {
        auto spatialDetections = std::make_shared<SpatialImgDetections>();
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ImgFrame> depth;
        std::shared_ptr<ImgDetections> detections;
        {
            auto event = inputBlockEvent();
            if(waitForConfig) {
                auto config = std::dynamic_pointer_cast<SpatialLocationCalculatorConfig>(inputConfig.get<ADatatype>());
                if(config) {
                    adopt(std::move(config));
                } else {
                    logger->critical("Invalid input config.");
                }
            } else if(auto config = inputConfig.tryGet<SpatialLocationCalculatorConfig>()) {
                adopt(std::move(config));
            }
            depth = std::dynamic_pointer_cast<ImgFrame>(inputDepth.get<ADatatype>());
            if(!depth) {
                logger->warn("Invalid input depth. Skipping frame.");
                continue;
            }
            if(depth->getType() != ImgFrame::Type::RAW16) {
                logger->warn("Invalid frame type for depth image. Depth image must be RAW16 type, got {}", static_cast<int>(depth->getType()));
                continue;
            }
            try {
                spatial::DepthView check(*depth);
            } catch(const std::runtime_error& e) {
                logger->warn("{}. Skipping frame.", e.what());
                continue;
            }
            if(inputDetections.isConnected()) detections = std::dynamic_pointer_cast<ImgDetections>(inputDetections.get<ADatatype>());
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
            if(current_->segmentationPassthrough && !detections->getData().empty()) {
                spatialDetections->data = detections->data;
                spatialDetections->segmentationMaskWidth = detections->getSegmentationMaskWidth();
                spatialDetections->segmentationMaskHeight = detections->getSegmentationMaskHeight();
            }
            spatialDetections->setBufferMetadataFrom(detections);
            spatialDetections->transformation = detections->transformation;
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
