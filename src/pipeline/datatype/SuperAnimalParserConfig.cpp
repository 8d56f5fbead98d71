// Run-time settings of the SuperAnimal keypoint parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/SuperAnimalParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Keeps one threshold that serialize() writes out with the rest of the object, paired with the tag
// from getDatatype(). A new value goes through detail::setChecked() instead of being assigned
// directly.
SuperAnimalParserConfig::~SuperAnimalParserConfig() = default;

void SuperAnimalParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum SuperAnimalParserConfig::getDatatype() const {
    return DatatypeEnum::SuperAnimalParserConfig;
}

// The score threshold alone decides the result: 0.5 passes, 1.5 does not.
bool SuperAnimalParserConfig::validate() const {
    return detail::inUnitRange(scoreThreshold);
}

float SuperAnimalParserConfig::getScoreThreshold() const {
    return scoreThreshold;
}

// The lambda works on the config it is handed, not on a captured this, so setChecked() chooses
// which object receives the value.
void SuperAnimalParserConfig::setScoreThreshold(float value) {
    detail::setChecked(*this, [value](SuperAnimalParserConfig& config) { config.scoreThreshold = value; }, "Score threshold must be between 0 and 1.");
}

}  // namespace beta
}  // namespace zel
