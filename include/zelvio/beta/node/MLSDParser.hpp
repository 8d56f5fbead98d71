// Turns the tpMap and heat outputs of an M-LSD network into line segments.
#pragma once

#include <string>
#include <utility>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/MLSDParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct MLSDEngine;
}
namespace node {

class MLSDParser : public BetaConfigParser<MLSDParser, MLSDParserProperties, engine::MLSDEngine, MLSDParserConfig> {
   public:
    static constexpr const char* NAME = "MLSDParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    MLSDParser();
    explicit MLSDParser(std::unique_ptr<MLSDParserProperties> props);
    ~MLSDParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::MLSDParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Lines, false}}}};

    /// The head, then the input size from the archive's one model input.
    void setConfig(const NNArchiveVersionedConfig& config);
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerTPMap(const std::string& name);
    std::string getOutputLayerTPMap() const;
    void setOutputLayerHeat(const std::string& name);
    std::string getOutputLayerHeat() const;
    void setTopK(int topK);
    int getTopK() const;
    void setScoreThreshold(float threshold);
    float getScoreThreshold() const;
    void setDistanceThreshold(float threshold);
    float getDistanceThreshold() const;
    /// Throws "Input size must be greater than 0." for a zero side.
    void setInputSize(unsigned int width, unsigned int height);
    std::pair<unsigned int, unsigned int> getInputSize() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
