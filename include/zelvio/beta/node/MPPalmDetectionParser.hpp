// Turns the outputs of a palm-detection network into rotated palm detections.
#pragma once

#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/MPPalmDetectionParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct MPPalmDetectionEngine;
}
namespace node {

class MPPalmDetectionParser
    : public BetaConfigParser<MPPalmDetectionParser, MPPalmDetectionParserProperties, engine::MPPalmDetectionEngine, MPPalmDetectionParserConfig> {
   public:
    static constexpr const char* NAME = "MPPalmDetectionParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    MPPalmDetectionParser();
    explicit MPPalmDetectionParser(std::unique_ptr<MPPalmDetectionParserProperties> props);
    ~MPPalmDetectionParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::MPPalmDetectionParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    using BetaParser::setConfig;
    /// Thresholds, "max_det" (refused outside 32 bits), classes, exactly two outputs and an integral "scale",
    /// applied in that order: a failing step leaves the earlier ones applied.
    void setConfig(const nn_archive::v1::Head& head);
    void setLabelNames(const std::vector<std::string>& names);
    /// Throws "Only two output layers are supported for MPPalmDetectionParser, got {} layers." unless there are two.
    void setOutputLayerNames(const std::vector<std::string>& names);

    /// Each throws its configuration's text and keeps the old value when the result would not validate.
    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;
    void setMaxDetections(int maxDetections);
    int getMaxDetections() const;
    /// Stored as given.
    void setScale(int scale);
    int getScale() const;
    std::vector<std::string> getOutputLayerNames() const;
    std::vector<std::string> getLabelNames() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
