// The ImgDetectionsFilter node: placement, build checks and the host loop that forms rounds from its
// linked inputs and hands them to the filter engine.
#include "zelvio/pipeline/node/ImgDetectionsFilter.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "pipeline/node/host/detfilter/FilterRound.hpp"
#include "zelvio/device/Device.hpp"
#include "zelvio/pipeline/datatype/ImgDetections.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {
namespace node {

ImgDetectionsFilter::ImgDetectionsFilter(std::unique_ptr<ImgDetectionsFilterProperties> props) : DeviceNodeCRTP(std::move(props)) {}

ImgDetectionsFilter::~ImgDetectionsFilter() = default;

ImgDetectionsFilter& ImgDetectionsFilter::setRunOnHost(bool runOnHost) {
    runOnHostSetting_ = runOnHost;
    return *this;
}

bool ImgDetectionsFilter::runOnHost() const {
    const auto device = getDevice();
    if(!device || device->getPlatform() == Platform::QEL2) return true;
    if(runOnHostSetting_) return *runOnHostSetting_;
    for(const auto& entry : inputSourceMasks) {
        if(entry.second.isConnected()) return true;
    }
    std::size_t linked = 0;
    for(const auto& entry : inputs) linked += entry.second.isConnected() ? 1 : 0;
    return linked >= 2;
}

void ImgDetectionsFilter::buildStage1() {
    linkedInputs_.clear();
    for(auto& entry : inputs) {
        if(entry.second.isConnected()) linkedInputs_.emplace_back(entry.first.second, &entry.second);
    }
    // Byte-wise order: "10" before "2"; this is the order of every round.
    std::sort(linkedInputs_.begin(), linkedInputs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    maskInputs_.assign(linkedInputs_.size(), nullptr);

    for(auto& entry : inputSourceMasks) {
        if(!entry.second.isConnected()) continue;
        const auto& name = entry.first.second;
        const auto match = std::find_if(linkedInputs_.begin(), linkedInputs_.end(), [&name](const auto& linked) { return linked.first == name; });
        if(match == linkedInputs_.end()) throw std::invalid_argument("ImgDetectionsFilter source mask requires a matching linked detection input");
        if(runOnHostSetting_ && !*runOnHostSetting_) throw std::invalid_argument("ImgDetectionsFilter source masks require host execution");
        maskInputs_[static_cast<std::size_t>(match - linkedInputs_.begin())] = &entry.second;
    }
    if(linkedInputs_.empty()) throw std::invalid_argument("ImgDetectionsFilter requires at least one linked input");
    if(!initialConfig->validate()) {
        throw std::invalid_argument("ImgDetectionsFilter requires minimum < maximum ranges, a finite nonnegative IoU threshold, and a pixel ROI");
    }
    if(linkedInputs_.size() > 1) {
        if(runOnHostSetting_ && !*runOnHostSetting_) throw std::invalid_argument("ImgDetectionsFilter device execution supports only one linked input");
        if(!inputReference.isConnected() && !initialConfig->reference) {
            throw std::invalid_argument("ImgDetectionsFilter with multiple inputs requires inputReference or a config reference");
        }
    }
}

ImgDetectionsFilterProperties& ImgDetectionsFilter::getProperties() {
    properties.initialConfig = *initialConfig;
    return properties;
}

void ImgDetectionsFilter::run() {
    logger->info("{} running on {}.", getName(), runOnHost() ? "host" : "device");
    const std::size_t count = linkedInputs_.size();
    ImgDetectionsFilterConfig config = *initialConfig;
    std::optional<ImgTransformation> reference = config.reference;
    bool referenceFrameSeen = false;
    std::vector<std::shared_ptr<ImgFrame>> latestMasks(count);
    std::vector<impl::MaskRemapCache> caches(count);
    bool missingReferenceWarned = false;
    bool maskMismatchWarned = false;

    while(mainLoop()) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<ImgDetections>> round;
        round.reserve(count);
        {
            auto event = inputBlockEvent(true);
            for(auto& [name, input] : linkedInputs_) {
                (void)name;
                const auto message = input->get<ADatatype>();
                if(!message) break;
                auto detections = std::dynamic_pointer_cast<ImgDetections>(message);
                if(!detections) throw std::runtime_error("ImgDetectionsFilter inputs accept only ImgDetections");
                round.push_back(std::move(detections));
            }
            event.end();
        }
        if(round.size() < count) continue;
        const auto t1 = std::chrono::steady_clock::now();

        std::shared_ptr<ImgDetectionsFilterConfig> lastConfig;
        while(auto next = inputConfig.tryGet<ImgDetectionsFilterConfig>()) lastConfig = std::move(next);
        if(lastConfig) {
            if(lastConfig->validate()) {
                config = *lastConfig;
                if(!referenceFrameSeen && config.reference) reference = config.reference;
            } else {
                logger->warn("ImgDetectionsFilter ignored invalid runtime config: check ranges, IoU threshold, and pixel ROI coordinates");
            }
        }

        while(auto frame = inputReference.tryGet<ImgFrame>()) {
            const auto& transformation = frame->getTransformation();
            if(!transformation.isValid()) {
                logger->warn("ImgDetectionsFilter ignored reference frame with invalid ImgTransformation");
                continue;
            }
            referenceFrameSeen = true;
            if(!reference || !reference->isEqualTransformation(transformation)) reference = transformation;
        }

        std::optional<ImgTransformation> outputSpace = reference ? reference : round.front()->transformation;
        bool masksMatch = true;
        for(std::size_t i = 0; i < count; ++i) {
            if(!maskInputs_[i]) continue;
            while(auto frame = maskInputs_[i]->tryGet<ImgFrame>()) latestMasks[i] = std::move(frame);
            if(!latestMasks[i] || !outputSpace || !latestMasks[i]->getTransformation().isEqualTransformation(*outputSpace)) masksMatch = false;
        }

        if(!reference && inputReference.isConnected()) {
            if(!missingReferenceWarned) {
                logger->warn("ImgDetectionsFilter dropping rounds until a valid reference arrives");
                missingReferenceWarned = true;
            }
            continue;
        }
        if(!masksMatch) {
            if(!maskMismatchWarned) {
                logger->warn("ImgDetectionsFilter dropping rounds until all linked source masks match the output transformation");
                maskMismatchWarned = true;
            }
            missingReferenceWarned = false;
            continue;
        }

        auto result = impl::filterDetectionRound(round, config, reference, latestMasks, &caches, logger.get());
        if(result->detections.size() > 255 && result->getSegmentationMaskWidth() != 0) {
            logger->warn("ImgDetectionsFilter mask represents only output detections 0 through 254; all detections remain in the list");
        }

        const auto t2 = std::chrono::steady_clock::now();
        {
            auto event = outputBlockEvent(true);
            out.send(result);
            event.end();
        }
        const auto t3 = std::chrono::steady_clock::now();
        logTiming(logger, t0, t1, t2, t3);
        missingReferenceWarned = false;
        maskMismatchWarned = false;
    }
}

}  // namespace node
}  // namespace zel
