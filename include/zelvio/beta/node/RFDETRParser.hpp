// Turns the boxes, class logits and optional mask logits of an RF-DETR network into detections.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/RFDETRParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct RFDETREngine;
}
namespace node {

class RFDETRParser : public BetaConfigParser<RFDETRParser, RFDETRParserProperties, engine::RFDETREngine, RFDETRParserConfig> {
   public:
    static constexpr const char* NAME = "RFDETRParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    RFDETRParser();
    explicit RFDETRParser(std::unique_ptr<RFDETRParserProperties> props);
    ~RFDETRParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::RFDETRParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    /// Head selection, the head, then the input size from the model's first input when it declares one.
    void setConfig(const NNArchiveVersionedConfig& config);
    /// "conf_threshold", "max_det", "classes", "mask_conf" and 0, 2 or 3 outputs.
    void setConfig(const nn_archive::v1::Head& head);

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setMaxDetections(int maxDetections);
    int getMaxDetections() const;
    void setMaskConfidence(float confidence);
    float getMaskConfidence() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
    void setOutputLayerNames(const std::vector<std::string>& names);
    std::vector<std::string> getOutputLayerNames() const;
    /// Throws "Input size must be greater than 0." for a zero side and keeps the old size.
    void setInputSize(unsigned width, unsigned height);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> getInputSize() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
