// The fixed hierarchy of message tags that port linking checks against.
#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace zel {
namespace {

constexpr std::int32_t kFirstTag = 0;
// Inclusive upper end of the tag range. A tag above it gets no entry, so it is refused as a parent
// and is missing from the lists made by tagsFrom.
constexpr std::int32_t kLastTag = 77;

using Hierarchy = std::unordered_map<DatatypeEnum, std::vector<DatatypeEnum>>;

std::vector<DatatypeEnum> tagsFrom(std::int32_t first) {
    std::vector<DatatypeEnum> tags;
    for(std::int32_t t = first; t <= kLastTag; ++t) tags.push_back(static_cast<DatatypeEnum>(t));
    return tags;
}

Hierarchy buildHierarchy() {
    Hierarchy h;
    // Each tag first gets an empty list, so a message with no derived types answers false instead
    // of throwing as an unknown parent.
    for(std::int32_t t = kFirstTag; t <= kLastTag; ++t) h[static_cast<DatatypeEnum>(t)] = {};
    h[DatatypeEnum::ADatatype] = tagsFrom(1);
    h[DatatypeEnum::Buffer] = tagsFrom(2);
    h[DatatypeEnum::TransformableBuffer] = {
        DatatypeEnum::SegmentationMask,
        DatatypeEnum::ImgDetections,
        DatatypeEnum::SpatialImgDetections,
        DatatypeEnum::AprilTags,
        DatatypeEnum::Tracklets,
        DatatypeEnum::PointCloudData,
        DatatypeEnum::Classifications,
        DatatypeEnum::Keypoints,
        DatatypeEnum::Clusters,
        DatatypeEnum::Map2D,
        DatatypeEnum::Lines,
        DatatypeEnum::Predictions,
    };
    h[DatatypeEnum::ImgDetections] = {DatatypeEnum::SpatialImgDetections};
    h[DatatypeEnum::TransformData] = {DatatypeEnum::Odometry};
    return h;
}

const Hierarchy& hierarchy() {
    static const Hierarchy table = buildHierarchy();
    return table;
}

}  // namespace

// Searches the lists depth first, which ends only while no tag can reach itself. ImgDetections
// against SpatialImgDetections is true; ImgDetections against itself is false. An unknown parent
// throws, whereas an unknown child gives false.
bool isDatatypeSubclassOf(DatatypeEnum parent, DatatypeEnum child) {
    const auto& table = hierarchy();
    const auto it = table.find(parent);
    if(it == table.end()) throw std::invalid_argument("Parent datatype not found in hierarchy");
    for(const DatatypeEnum derived : it->second) {
        if(derived == child || isDatatypeSubclassOf(derived, child)) return true;
    }
    return false;
}

}  // namespace zel
