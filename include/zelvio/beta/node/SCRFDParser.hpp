// Turns the per-stride score, box and keypoint tensors of an SCRFD face network into face detections.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/SCRFDParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct SCRFDEngine;
}
namespace node {

class SCRFDParser : public BetaConfigParser<SCRFDParser, SCRFDParserProperties, engine::SCRFDEngine, SCRFDParserConfig> {
   public:
    static constexpr const char* NAME = "SCRFDParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    SCRFDParser();
    explicit SCRFDParser(std::unique_ptr<SCRFDParserProperties> props);
    ~SCRFDParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::SCRFDParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    /// Head selection, the head, then the input size from the model's only input.
    void setConfig(const NNArchiveVersionedConfig& config);
    /// Thresholds, "max_det" (refused outside 32 bits), classes, outputs, "feat_stride_fpn" and "num_anchors".
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerNames(const std::vector<std::string>& names);
    std::vector<std::string> getOutputLayerNames() const;
    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;
    void setMaxDetections(int maxDetections);
    int getMaxDetections() const;
    /// Throws "Input size must be greater than 0." for a zero side and keeps the old size.
    void setInputSize(unsigned width, unsigned height);
    std::pair<std::uint32_t, std::uint32_t> getInputSize() const;
    /// Throws "Feature stride must be positive, got {}." for the first stride below 1; nothing changes then.
    void setFeatStrideFPN(const std::vector<std::int64_t>& strides);
    std::vector<std::int64_t> getFeatStrideFPN() const;
    void setNumAnchors(std::int64_t anchors);
    std::int64_t getNumAnchors() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
