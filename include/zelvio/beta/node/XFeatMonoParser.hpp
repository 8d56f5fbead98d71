// Tracks image features of one camera: each frame's XFeat keypoints matched against a reference frame
// that the application picks with setTrigger.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/XFeatParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
/// The XFeat parsers run loops of their own.
struct XFeatMonoEngine {
    static constexpr const char* NAME = "XFeatMonoParser";
    static constexpr bool OwnLoop = true;
};
}  // namespace engine
namespace node {

class XFeatMonoParser : public BetaConfigParser<XFeatMonoParser, XFeatMonoParserProperties, engine::XFeatMonoEngine, XFeatMonoParserConfig> {
   public:
    static constexpr const char* NAME = "XFeatMonoParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    XFeatMonoParser();
    explicit XFeatMonoParser(std::unique_ptr<XFeatMonoParserProperties> props);
    ~XFeatMonoParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::XFeatMonoParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::TrackedFeatures, false}}}};

    /// The next frame that has keypoints becomes the reference; safe from any thread while running.
    /// Only a parser on the host sees it: a parser on the device receives its properties alone, so
    /// there it never takes a reference (a warning says so; setRunOnHost(true) tracks on the host).
    void setTrigger();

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

    /// After the placement is settled: a trigger set for a parser that stays on the device is reported.
    void buildStage1() override;

   private:
    void warnTriggerOnDevice();

    std::atomic<bool> trigger_{false};
    /// Set at the pipeline build when the parser runs on the device.
    std::atomic<bool> onDevice_{false};
};

}  // namespace node
}  // namespace beta
}  // namespace zel
