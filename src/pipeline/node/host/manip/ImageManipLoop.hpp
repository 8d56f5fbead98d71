// The ImageManip loop: configurations and frames paired, processed by the engine, sent. The host
// node and the emulated device run this one loop; each passes in its ports and the engine's steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "pipeline/node/host/manip/OffsetMemory.hpp"
#include "zelvio/pipeline/datatype/ADatatype.hpp"
#include "zelvio/pipeline/datatype/ImageManipConfig.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace impl {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The payload of a message as an offset view: the memory itself when it is one already.
inline std::shared_ptr<OffsetMemory> offsetView(const std::shared_ptr<Memory>& memory) {
    if(auto view = std::dynamic_pointer_cast<OffsetMemory>(memory)) return view;
    return std::make_shared<ConvertedOffsetMemory>(memory);
}

/// Take a configuration (blocking when the input waits for messages) and a frame, process, send.
/// Runs on the node's thread until `node.mainLoop()` turns false or an input closes. `N` offers
/// what the node offers: `mainLoop`, `inputBlockEvent`, `outputBlockEvent`, the ports
/// `inputConfig`, `inputImage` and `out`, and `properties.outputFrameSize`; `L` is a spdlog logger
/// (may be null); `E` is the manipulation engine, whose `apply` and `setOutputMetadata` make each
/// output. `build` prepares the engine for a configuration and a frame (the engine's own `build`,
/// or a caller's step around it).
template <typename N, typename L, typename E>
void loop(N& node,
          const ImageManipConfig& initialConfig,
          std::shared_ptr<L> logger,
          const std::function<void(SteadyTime, SteadyTime, SteadyTime, SteadyTime)>& timing,
          const std::function<std::uint64_t(const ImageManipConfig&, const ImgFrame&)>& build,
          E& engine) {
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
        auto output = std::make_shared<ImgFrame>();
        output->data = std::make_shared<_ImageManipMemory>(size);
        const bool ok = engine.apply(offsetView(frame->data), offsetView(output->data));
        engine.setOutputMetadata(*frame, *output);
        if(!ok && logger) logger->error("Processing failed, potentially unsupported config");
        const auto t2 = Clock::now();
        auto outputEvent = node.outputBlockEvent();
        node.out.send(output);
        outputEvent.end();
        timing(t0, t1, t2, Clock::now());
    }
}

}  // namespace impl
}  // namespace zel
