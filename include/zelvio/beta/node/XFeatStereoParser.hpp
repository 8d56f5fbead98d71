// Matches XFeat keypoints between the two images of a pair (a reference and a target image).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/XFeatParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct XFeatStereoEngine {
    static constexpr const char* NAME = "XFeatStereoParser";
    static constexpr bool OwnLoop = true;
};
}  // namespace engine
namespace node {

class XFeatStereoParser
    : public BetaConfigParser<XFeatStereoParser, XFeatStereoParserProperties, engine::XFeatStereoEngine, XFeatStereoParserConfig> {
   public:
    static constexpr const char* NAME = "XFeatStereoParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    XFeatStereoParser();
    explicit XFeatStereoParser(std::unique_ptr<XFeatStereoParserProperties> props);
    ~XFeatStereoParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::XFeatStereoParserConfig, false}}, false}};
    Input referenceInput{*this, {"referenceInput", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Input targetInput{*this, {"targetInput", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::TrackedFeatures, false}}}};

    /// Configures the parser from `head`, links `reference` to "referenceInput" and `target` to "targetInput".
    std::shared_ptr<XFeatStereoParser> build(Node::Output& reference, Node::Output& target, const nn_archive::v1::Head& head);
    /// Resolves `model`, configures the parser from its archive and makes the same two links.
    std::shared_ptr<XFeatStereoParser> build(Node::Output& reference, Node::Output& target, const BetaModel& model);

    void setOutputLayerFeats(const std::string& name);
    std::string getOutputLayerFeats() const;
    void setOutputLayerKeypoints(const std::string& name);
    std::string getOutputLayerKeypoints() const;
    void setOutputLayerHeatmaps(const std::string& name);
    std::string getOutputLayerHeatmaps() const;
    /// Throws "Original image size must be greater than 0." for a zero side and keeps the old size.
    void setOriginalSize(unsigned width, unsigned height);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> getOriginalSize() const;
    /// Throws "Input image size must be greater than 0." for a zero side and keeps the old size.
    void setInputSize(unsigned width, unsigned height);
    std::pair<std::uint32_t, std::uint32_t> getInputSize() const;
    /// Throws "Maximum keypoints must be positive." for a value not above 0 and keeps the old value.
    void setMaxKeypoints(int maxKeypoints);
    int getMaxKeypoints() const;

    /// Head selection, the head, then the input size from the model's only input unless the head gave one.
    void setConfig(const NNArchiveVersionedConfig& config);
    /// Three outputs sorted into features, keypoints and heat maps; "original_size", "input_size" and "max_keypoints".
    void setConfig(const nn_archive::v1::Head& head);

    /// The loop of this parser (the shared beta loop does not fit a tracker).
    void runOwnLoop();
};

}  // namespace node
}  // namespace beta
}  // namespace zel
