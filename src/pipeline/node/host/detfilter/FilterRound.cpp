// One filter round: set-up, collection, overlap handling, selection and the mask rebuild in order.
#include "pipeline/node/host/detfilter/FilterRound.hpp"

#include "pipeline/node/host/detfilter/FilterRoundRecords.hpp"

namespace zel {
namespace impl {

// Each stage reads what earlier ones left in the shared context, so their sequence is fixed; an
// exception from one of them leaves the caller without a message.
std::shared_ptr<ImgDetections> filterDetectionRound(const std::vector<std::shared_ptr<ImgDetections>>& inputs,
                                                    const ImgDetectionsFilterConfig& config,
                                                    const std::optional<ImgTransformation>& reference,
                                                    const std::vector<std::shared_ptr<ImgFrame>>& sourceMasks,
                                                    std::vector<MaskRemapCache>* caches,
                                                    spdlog::logger* logger) {
    // Without a caller's list the maps live for this call only.
    std::vector<MaskRemapCache> local;
    if(!caches) caches = &local;
    // Resizing keeps the entries of the remaining inputs, so entry i still belongs to input i.
    caches->resize(inputs.size());

    FilterRoundContext context(inputs, config, reference, sourceMasks, caches, logger);
    // Boxes are needed for geometry filters or as soon as one input has a mask; null entries don't
    // count.
    context.geometry = config.hasGeometryFilters();
    for(const auto& mask : sourceMasks) context.geometry = context.geometry || mask != nullptr;
    context.output = std::make_shared<ImgDetections>();

    context.prepareRound();
    context.collectCandidates();
    // Matching looks only at other inputs, so one input has nothing to resolve.
    if(inputs.size() > 1 && config.overlapMode != 0) context.resolveOverlaps();
    context.selectDetections();
    context.rebuildMask();
    return context.output;
}

}  // namespace impl
}  // namespace zel
