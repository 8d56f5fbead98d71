// JSON forms of the shared depth-filter parameters.
#include "zelvio/pipeline/datatype/FilterParams.hpp"

#include <nlohmann/json.hpp>

namespace zel {
namespace filters {
namespace params {

// Writes each depth filter's parameters as a flat JSON object, one to_json overload per filter,
// which the JSON library finds through the filter's namespace. The keys repeat the member names,
// so renaming a key changes the output for its readers.
void to_json(nlohmann::json& j, const SpatialFilter& filter) {
    j = nlohmann::json{{"enable", filter.enable},
                       {"holeFillingRadius", filter.holeFillingRadius},
                       {"alpha", filter.alpha},
                       {"delta", filter.delta},
                       {"numIterations", filter.numIterations}};
}

void to_json(nlohmann::json& j, const SpeckleFilter& filter) {
    j = nlohmann::json{{"enable", filter.enable}, {"speckleRange", filter.speckleRange}, {"differenceThreshold", filter.differenceThreshold}};
}

void to_json(nlohmann::json& j, const TemporalFilter& filter) {
    j = nlohmann::json{{"enable", filter.enable}, {"persistencyMode", filter.persistencyMode}, {"alpha", filter.alpha}, {"delta", filter.delta}};
}

// Unlike the other three filters, this one writes no enable flag, just the two range limits.
void to_json(nlohmann::json& j, const ThresholdFilter& filter) {
    j = nlohmann::json{{"minRange", filter.minRange}, {"maxRange", filter.maxRange}};
}

}  // namespace params
}  // namespace filters
}  // namespace zel
