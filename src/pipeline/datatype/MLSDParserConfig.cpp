// Run-time settings of the M-LSD line segment parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/MLSDParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

MLSDParserConfig::~MLSDParserConfig() = default;

void MLSDParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MLSDParserConfig::getDatatype() const {
    return DatatypeEnum::MLSDParserConfig;
}

// All three rules must hold together: at least one line kept, a score within the unit range and a
// distance that is not negative. A topK of 1 passes and 0 fails; neither topK nor the distance has
// an upper limit in this test.
bool MLSDParserConfig::validate() const {
    return topK > 0 && detail::inUnitRange(scoreThreshold) && detail::nonNegative(distanceThreshold);
}

int MLSDParserConfig::getTopK() const {
    return topK;
}

void MLSDParserConfig::setTopK(int value) {
    // The assignment is handed over as a function instead of being made here, so setChecked
    // controls the change. The text repeats the topK rule of validate; keep the two in step.
    detail::setChecked(*this, [value](MLSDParserConfig& config) { config.topK = value; }, "Top K must be positive.");
}

float MLSDParserConfig::getScoreThreshold() const {
    return scoreThreshold;
}

void MLSDParserConfig::setScoreThreshold(float value) {
    detail::setChecked(*this, [value](MLSDParserConfig& config) { config.scoreThreshold = value; }, "Score threshold must be between 0 and 1.");
}

float MLSDParserConfig::getDistanceThreshold() const {
    return distanceThreshold;
}

void MLSDParserConfig::setDistanceThreshold(float value) {
    // Zero is allowed here, unlike for topK.
    detail::setChecked(*this, [value](MLSDParserConfig& config) { config.distanceThreshold = value; }, "Distance threshold must be nonnegative.");
}

}  // namespace beta
}  // namespace zel
