// Turns keypoint coordinates regressed by a network into keypoints with names and a skeleton.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/KeypointParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct KeypointEngine;
}
namespace node {

class KeypointParser : public BetaParser<KeypointParser, KeypointParserProperties, engine::KeypointEngine> {
   public:
    static constexpr const char* NAME = "KeypointParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    KeypointParser();
    explicit KeypointParser(std::unique_ptr<KeypointParserProperties> props);
    ~KeypointParser() override;

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Keypoints, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
    /// Throws "Scale factor must be greater than 0." for 0, less or NaN.
    void setScaleFactor(float scaleFactor);
    float getScaleFactor() const;
    /// Throws "Number of keypoints must be greater than 0." for 0 or less.
    void setNumKeypoints(std::int64_t numKeypoints);
    std::optional<std::int64_t> getNumKeypoints() const;
    /// Throws "Confidence threshold must be between 0 and 1." outside 0..1 or for NaN.
    void setScoreThreshold(float threshold);
    std::optional<float> getScoreThreshold() const;
    void setLabelNames(const std::vector<std::string>& names);
    std::vector<std::string> getLabelNames() const;
    void setEdges(const std::vector<Edge>& edges);
    std::vector<Edge> getEdges() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
