// Run-time settings of the HRNet keypoint parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/HRNetParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Ties the parser's one tunable value, the score threshold, to the unit range: validate() tests
// the stored value, while the setter hands its assignment and an error text to a shared helper.
// serialize() encodes the whole object and reports the datatype tag beside the bytes.
HRNetParserConfig::~HRNetParserConfig() = default;

void HRNetParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum HRNetParserConfig::getDatatype() const {
    return DatatypeEnum::HRNetParserConfig;
}

bool HRNetParserConfig::validate() const {
    return detail::inUnitRange(scoreThreshold);
}

float HRNetParserConfig::getScoreThreshold() const {
    return scoreThreshold;
}

void HRNetParserConfig::setScoreThreshold(float value) {
    // The assignment travels as a lambda, so the helper decides when it runs and on which config
    // object.
    detail::setChecked(*this, [value](HRNetParserConfig& config) { config.scoreThreshold = value; }, "Score threshold must be between 0 and 1.");
}

}  // namespace beta
}  // namespace zel
