// Turns the heat maps of an animal pose network into named keypoints joined by skeleton edges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/SuperAnimalParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct SuperAnimalEngine;
}
namespace node {

class SuperAnimalParser : public BetaConfigParser<SuperAnimalParser, SuperAnimalParserProperties, engine::SuperAnimalEngine, SuperAnimalParserConfig> {
   public:
    static constexpr const char* NAME = "SuperAnimalParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    SuperAnimalParser();
    explicit SuperAnimalParser(std::unique_ptr<SuperAnimalParserProperties> props);
    ~SuperAnimalParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::SuperAnimalParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Keypoints, false}}}};

    using BetaParser::setConfig;
    /// The one output, then "scale_factor", "n_keypoints", "score_threshold", "keypoint_labels" and "skeleton_edges".
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    /// Throws "Scale factor must be greater than 0." for a value not above 0 (NaN included).
    void setScaleFactor(float scaleFactor);
    float getScaleFactor() const;
    /// Throws "Number of keypoints must be greater than 0." for a value not above 0.
    void setNumKeypoints(std::int64_t count);
    std::int64_t getNumKeypoints() const;
    void setScoreThreshold(float threshold);
    float getScoreThreshold() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
    void setEdges(const std::vector<std::array<std::uint32_t, 2>>& edges);
    std::vector<std::array<std::uint32_t, 2>> getEdges() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
