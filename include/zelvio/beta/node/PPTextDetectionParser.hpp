// Turns the probability map of a text detection network into rotated text boxes.
#pragma once

#include <string>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/PPTextDetectionParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct PPTextDetectionEngine;
}
namespace node {

class PPTextDetectionParser
    : public BetaConfigParser<PPTextDetectionParser, PPTextDetectionParserProperties, engine::PPTextDetectionEngine, PPTextDetectionParserConfig> {
   public:
    static constexpr const char* NAME = "PPTextDetectionParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    PPTextDetectionParser();
    explicit PPTextDetectionParser(std::unique_ptr<PPTextDetectionParserProperties> props);
    ~PPTextDetectionParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::PPTextDetectionParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    using BetaParser::setConfig;
    /// "conf_threshold", "max_det" and "mask_threshold"; the output name never comes from the head.
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    /// Each throws its configuration's text and keeps the old value when the result would not validate.
    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setMaskThreshold(float threshold);
    float getMaskThreshold() const;
    void setMaxDetections(int maxDetections);
    int getMaxDetections() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
