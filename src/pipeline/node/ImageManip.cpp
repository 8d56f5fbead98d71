// The ImageManip node: its setters and its host loop over the image manipulation engine.
#include "zelvio/pipeline/node/ImageManip.hpp"

#include <chrono>
#include <functional>

#include <spdlog/async_logger.h>

#include "pipeline/node/host/manip/ImageManipOperations.hpp"
#include "pipeline/node/host/manip/OffsetMemory.hpp"

namespace zel {
namespace impl {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The payload of a message as an offset view: the memory itself when it is one already.
inline std::shared_ptr<OffsetMemory> offsetView(const std::shared_ptr<Memory>& memory) {
    if(auto view = std::dynamic_pointer_cast<OffsetMemory>(memory)) return view;
    return std::make_shared<ConvertedOffsetMemory>(memory);
}

/// The host loop: take a configuration (blocking when the input waits for messages) and a frame,
/// process, send. Runs on the node's thread until the pipeline stops or an input closes.
template <typename N>
void loop(N& node,
          const ImageManipConfig& initialConfig,
          std::shared_ptr<spdlog::async_logger> logger,
          const std::function<void(SteadyTime, SteadyTime, SteadyTime, SteadyTime)>& timing,
          const std::function<std::uint64_t(const ImageManipConfig&, const ImgFrame&)>& build,
          const std::function<std::shared_ptr<ImgFrame>(std::uint64_t)>& makeFrame,
          const std::function<bool(const std::shared_ptr<OffsetMemory>&, std::shared_ptr<OffsetMemory>)>& apply,
          const std::function<void(const ImgFrame&, ImgFrame&)>& metadata) {
    using Clock = std::chrono::steady_clock;
    ImageManipConfig config = initialConfig;
    std::shared_ptr<ImgFrame> previous;
    while(node.mainLoop()) {
        const auto t0 = Clock::now();
        auto inputEvent = node.inputBlockEvent();
        const bool synchronous = node.inputConfig.getWaitForMessage();
        std::shared_ptr<ImageManipConfig> pending;
        std::shared_ptr<ImgFrame> frame;
        bool skip = false;
        if(synchronous) {
            pending = node.inputConfig.template get<ImageManipConfig>();
            if(!pending) {
                inputEvent.end();
                continue;
            }
            if(previous && pending->reusePreviousImage) {
                config = *pending;
                frame = previous;
            } else {
                skip = pending->skipCurrentImage;
            }
        } else {
            pending = node.inputConfig.template tryGet<ImageManipConfig>();
        }
        if(!frame) {
            frame = std::dynamic_pointer_cast<ImgFrame>(node.inputImage.template get<ADatatype>());
            if(!frame) {
                if(logger) logger->warn("No input image, skipping frame");
                previous.reset();
                inputEvent.end();
                continue;
            }
            previous = frame;
            if(synchronous && skip) {
                inputEvent.end();
                continue;
            }
            if(!synchronous && !pending) pending = node.inputConfig.template tryGet<ImageManipConfig>();
            if(pending) config = *pending;
        }
        if(!synchronous && config.reusePreviousImage && logger) logger->warn("reusePreviousImage is only taken into account when inputConfig is synchronous");
        inputEvent.end();
        const auto t1 = Clock::now();

        const std::uint64_t size = build(config, *frame);
        if(size == 0) {
            const auto t2 = Clock::now();
            node.out.send(frame);
            timing(t0, t1, t2, Clock::now());
            continue;
        }
        const std::int64_t limit = node.properties.outputFrameSize;
        if(limit < 0 || static_cast<std::uint64_t>(limit) < size) {
            if(logger) {
                logger->error(
                    "Output image is bigger ({}B) than maximum frame size specified in properties ({}B) - skipping frame.\nPlease use the setMaxOutputFrameSize API to "
                    "explicitly config the [maximum] output size.",
                    size,
                    limit);
            }
            continue;
        }
        auto output = makeFrame(size);
        const bool ok = apply(offsetView(frame->data), offsetView(output->data));
        metadata(*frame, *output);
        if(!ok && logger) logger->error("Processing failed, potentially unsupported config");
        const auto t2 = Clock::now();
        auto outputEvent = node.outputBlockEvent();
        node.out.send(output);
        outputEvent.end();
        timing(t0, t1, t2, Clock::now());
    }
}

}  // namespace impl

namespace node {

ImageManip::~ImageManip() = default;

ImageManip& ImageManip::setRunOnHost(bool runOnHost) {
    runOnHost_ = runOnHost;
    return *this;
}

void ImageManip::setMaxOutputFrameSize(std::int32_t maxFrameSize) {
    properties.outputFrameSize = maxFrameSize;
}

void ImageManip::setNumFramesPool(std::int32_t numFramesPool) {
    properties.numFramesPool = numFramesPool;
}

void ImageManip::setMaxPoolSize(std::uint32_t maxPoolSize) {
    properties.maxPoolSize = maxPoolSize;
}

ImageManip& ImageManip::setBackend(ImageManipProperties::Backend backend) {
    properties.backend = backend;
    return *this;
}

ImageManip& ImageManip::setPerformanceMode(ImageManipProperties::PerformanceMode performanceMode) {
    properties.performanceMode = performanceMode;
    return *this;
}

ImageManipProperties& ImageManip::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void ImageManip::run() {
    logger->info("{} running on {}.", getName(), runOnHost_ ? "host" : "device");
    impl::ImageManipEngine engine(properties, logger);
    const ImageManipConfig initial = runOnHost() ? *initialConfig : properties.initialConfig;
    impl::loop(
        *this,
        initial,
        logger,
        [this](auto t0, auto t1, auto t2, auto t3) { logTiming(logger, t0, t1, t2, t3); },
        [&engine](const ImageManipConfig& config, const ImgFrame& frame) { return engine.build(config, frame); },
        [](std::uint64_t size) {
            auto frame = std::make_shared<ImgFrame>();
            frame->data = std::make_shared<impl::_ImageManipMemory>(size);
            return frame;
        },
        [&engine](const std::shared_ptr<OffsetMemory>& src, std::shared_ptr<OffsetMemory> dst) { return engine.apply(src, std::move(dst)); },
        [&engine](const ImgFrame& input, ImgFrame& output) { engine.setOutputMetadata(input, output); });
}

}  // namespace node
}  // namespace zel
