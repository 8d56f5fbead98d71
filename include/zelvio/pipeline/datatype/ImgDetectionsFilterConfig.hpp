// Run-time configuration of the ImgDetectionsFilter node: which detections of a round survive, in
// which order, how overlapping detections of different inputs are merged, and the output space.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zelvio/common/Rect.hpp"
#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgTransformation.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class ImgDetectionsFilterConfig : public Buffer {
   public:
    ImgDetectionsFilterConfig() = default;
    ~ImgDetectionsFilterConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Each setter stores both bounds as given (no check, no swap); validate() judges them.
    ImgDetectionsFilterConfig& setConfidenceRange(float min, float max);
    /// The area range, in output pixels squared.
    ImgDetectionsFilterConfig& setSizeRange(float min, float max);
    ImgDetectionsFilterConfig& setWidthRange(float min, float max);
    ImgDetectionsFilterConfig& setHeightRange(float min, float max);

    /// Strict ranges, a finite non-negative IoU threshold and a region of interest in pixels; never throws.
    bool validate() const;
    /// A size range off its default or a region of interest: boxes must then be measured.
    bool hasGeometryFilters() const;

    std::optional<std::vector<std::uint32_t>> labelsToKeep;
    std::optional<std::vector<std::uint32_t>> labelsToReject;
    float minConfidence = 0.0f;
    float maxConfidence = 1.0f;
    float minArea = 0.0f;
    float maxArea = std::numeric_limits<float>::max();
    float minWidth = 0.0f;
    float maxWidth = std::numeric_limits<float>::max();
    float minHeight = 0.0f;
    float maxHeight = std::numeric_limits<float>::max();
    /// In output pixels.
    std::optional<Rect> regionOfInterest;
    std::optional<std::uint32_t> maxDetections;
    bool sortByConfidence = false;
    /// Detections of the same label from different inputs: 0 kept apart, 1 merged into the leader,
    /// 2 merged with their boxes fused into a weighted mean; other values act as 1.
    std::int32_t overlapMode = 1;
    /// Boxes merge only when their intersection over union exceeds this.
    float overlapIouThreshold = 0.4f;
    /// The output space; without it the first input's transformation is used.
    std::optional<ImgTransformation> reference;

    NOP_STRUCTURE(ImgDetectionsFilterConfig,
                  sequenceNum,
                  ts,
                  tsDevice,
                  tsSystem,
                  labelsToKeep,
                  labelsToReject,
                  minConfidence,
                  maxConfidence,
                  minArea,
                  maxArea,
                  minWidth,
                  maxWidth,
                  minHeight,
                  maxHeight,
                  regionOfInterest,
                  maxDetections,
                  sortByConfidence,
                  overlapMode,
                  overlapIouThreshold,
                  reference);
};

void to_json(nlohmann::json& j, const ImgDetectionsFilterConfig& config);

}  // namespace zel
