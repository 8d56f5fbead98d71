// JSON objects of the beta parser configurations as embedded in the properties.
#include "zelvio/beta/properties/BetaConfigJson.hpp"

namespace zel {
namespace beta {

namespace {
// Writes each parser configuration as a JSON object with fixed keys, taking the values from the
// configuration's getters and replacing whatever the target held. Optional values that are not set
// become null instead of being left out, so the set of keys does not depend on the configuration.
// The key names are the contract with whoever reads the properties.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
    if(!value) return nullptr;
    return nlohmann::json(*value);
}
}  // namespace

void to_json(nlohmann::json& json, const ClassificationSequenceParserConfig& config) {
    json = {{"ignoredIndexes", config.getIgnoredIndexes()}, {"removeDuplicates", config.getRemoveDuplicates()}, {"concatenateClasses", config.getConcatenateClasses()}};
}

void to_json(nlohmann::json& json, const FastSAMParserConfig& config) {
    // Stays null without points; otherwise becomes a two-element list, first then second.
    nlohmann::json points = nullptr;
    if(const auto p = config.getPoints()) points = {p->first, p->second};
    // The prompt goes out as a 32-bit integer, so renumbering its values changes the meaning of
    // the JSON.
    json = {{"confidenceThreshold", config.getConfidenceThreshold()},
            {"iouThreshold", config.getIouThreshold()},
            {"maskConfidence", config.getMaskConfidence()},
            {"prompt", static_cast<std::int32_t>(config.getPrompt())},
            {"points", points},
            {"pointLabel", orNull(config.getPointLabel())},
            {"boundingBox", orNull(config.getBoundingBox())}};
}

void to_json(nlohmann::json& json, const HRNetParserConfig& config) {
    // Both pairs of braces are needed: with one pair, nlohmann::json would build the two-element
    // array ["scoreThreshold", value] instead of an object.
    json = {{"scoreThreshold", config.getScoreThreshold()}};
}

void to_json(nlohmann::json& json, const MLSDParserConfig& config) {
    json = {{"topK", config.getTopK()}, {"scoreThreshold", config.getScoreThreshold()}, {"distanceThreshold", config.getDistanceThreshold()}};
}

void to_json(nlohmann::json& json, const MPPalmDetectionParserConfig& config) {
    json = {{"confidenceThreshold", config.getConfidenceThreshold()}, {"iouThreshold", config.getIouThreshold()}, {"maxDetections", config.getMaxDetections()}};
}

void to_json(nlohmann::json& json, const MapOutputParserConfig& config) {
    json = {{"minMaxScaling", config.getMinMaxScaling()}};
}

}  // namespace beta
}  // namespace zel
