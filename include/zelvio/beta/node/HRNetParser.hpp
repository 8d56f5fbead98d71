// Turns the heatmaps of an HRNet pose network into keypoints with scores and a skeleton.
#pragma once

#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/HRNetParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
// Declares a node that receives tensors on "input" and sends keypoints on "out", with loop, model
// resolution and current configuration inherited from BetaConfigParser; the engine can stay
// incomplete here.
struct HRNetEngine;
}
namespace node {

class HRNetParser : public BetaConfigParser<HRNetParser, HRNetParserProperties, engine::HRNetEngine, HRNetParserConfig> {
   public:
    // Compared exactly with the parser name in an archive head, so changing it makes matching
    // heads fail.
    static constexpr const char* NAME = "HRNetParser";
    // Fills the error text: "The provided head is not an HRNetParser head".
    static constexpr const char* HEAD_ARTICLE = "an";

    HRNetParser();
    explicit HRNetParser(std::unique_ptr<HRNetParserProperties> props);
    ~HRNetParser() override;

    // Must stay declared before "input", as BetaConfigParser requires.
    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::HRNetParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Keypoints, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    void setScoreThreshold(float threshold);
    float getScoreThreshold() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
    void setEdges(const std::vector<Edge>& edges);
    std::vector<Edge> getEdges() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
