// The JSON objects of the beta parsers' configuration messages as their properties embed them under
// "initialConfig": one key per configuration field, the message's buffer fields left out.
#pragma once

#include <nlohmann/json.hpp>

#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"
#include "zelvio/pipeline/datatype/FastSAMParserConfig.hpp"
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"
#include "zelvio/pipeline/datatype/MPPalmDetectionParserConfig.hpp"
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"

namespace zel {
namespace beta {

void to_json(nlohmann::json& json, const ClassificationSequenceParserConfig& config);
void to_json(nlohmann::json& json, const FastSAMParserConfig& config);
void to_json(nlohmann::json& json, const HRNetParserConfig& config);
void to_json(nlohmann::json& json, const MLSDParserConfig& config);
void to_json(nlohmann::json& json, const MPPalmDetectionParserConfig& config);
void to_json(nlohmann::json& json, const MapOutputParserConfig& config);

}  // namespace beta
}  // namespace zel
