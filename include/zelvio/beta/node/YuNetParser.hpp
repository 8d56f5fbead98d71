// Turns the loc, conf and iou tensors of a YuNet face network into faces with five landmarks.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/YuNetParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct YuNetEngine;
}
namespace node {

class YuNetParser : public BetaConfigParser<YuNetParser, YuNetParserProperties, engine::YuNetEngine, YuNetParserConfig> {
   public:
    static constexpr const char* NAME = "YuNetParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    YuNetParser();
    explicit YuNetParser(std::unique_ptr<YuNetParserProperties> props);
    ~YuNetParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::YuNetParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::ImgDetections, false}}}};

    /// Head selection, the head, then the input size from the model's only input.
    void setConfig(const NNArchiveVersionedConfig& config);
    /// Thresholds, "max_det" (refused outside 32 bits), classes and the outputs sorted into loc, conf and iou.
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerLoc(const std::string& name);
    std::string getOutputLayerLoc() const;
    void setOutputLayerConf(const std::string& name);
    std::string getOutputLayerConf() const;
    void setOutputLayerIou(const std::string& name);
    std::string getOutputLayerIou() const;
    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;
    void setMaxDetections(int maxDetections);
    int getMaxDetections() const;
    /// Throws "Input size must be greater than 0." for a zero side and keeps the old size.
    void setInputSize(unsigned width, unsigned height);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> getInputSize() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
