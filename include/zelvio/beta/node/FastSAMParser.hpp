// Turns the outputs of a FastSAM network into one instance mask, chosen by a prompt.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/FastSAMParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct FastSAMEngine;
}
namespace node {

class FastSAMParser : public BetaConfigParser<FastSAMParser, FastSAMParserProperties, engine::FastSAMEngine, FastSAMParserConfig> {
   public:
    static constexpr const char* NAME = "FastSAMParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    FastSAMParser();
    explicit FastSAMParser(std::unique_ptr<FastSAMParserProperties> props);
    ~FastSAMParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::FastSAMParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::SegmentationMask, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setConfidenceThreshold(float threshold);
    float getConfidenceThreshold() const;
    void setIouThreshold(float threshold);
    float getIouThreshold() const;
    void setMaskConfidence(float confidence);
    float getMaskConfidence() const;
    /// "everything", "point" or "bbox"; the prompt's data must be set first.
    void setPrompt(const std::string& prompt);
    std::string getPrompt() const;
    void setPoints(int x, int y);
    std::optional<std::pair<int, int>> getPoints() const;
    void setPointLabel(int label);
    std::optional<int> getPointLabel() const;
    void setBoundingBox(const std::array<int, 4>& box);
    std::optional<std::array<int, 4>> getBoundingBox() const;
    /// Throws "Number of classes must be greater than 0." for 0 or less.
    void setNumClasses(int numClasses);
    int getNumClasses() const;
    void setYoloOutputs(const std::vector<std::string>& names);
    std::vector<std::string> getYoloOutputs() const;
    void setMaskOutputs(const std::vector<std::string>& names);
    std::vector<std::string> getMaskOutputs() const;
    void setProtosOutput(const std::string& name);
    std::string getProtosOutput() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
