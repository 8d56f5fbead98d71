// Run-time settings of the sequence classification parser: validation, checked setter and link form.
#include "zelvio/pipeline/datatype/ClassificationSequenceParserConfig.hpp"

#include <algorithm>

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Holds the parser settings and packs them for sending with their type tag. The two switches are
// plain values that accept either state, so they are assigned directly, while the index list goes
// through a checked setter tied to validate.
ClassificationSequenceParserConfig::~ClassificationSequenceParserConfig() = default;

void ClassificationSequenceParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ClassificationSequenceParserConfig::getDatatype() const {
    return DatatypeEnum::ClassificationSequenceParserConfig;
}

// Zero is allowed and an empty list passes: {0, 3} is valid, {0, -1} is not. There is no upper
// bound, because the number of classes is not known here.
bool ClassificationSequenceParserConfig::validate() const {
    return std::all_of(ignoredIndexes.begin(), ignoredIndexes.end(), [](int index) { return index >= 0; });
}

std::vector<int> ClassificationSequenceParserConfig::getIgnoredIndexes() const {
    return ignoredIndexes;
}

// The lambda captures indexes by reference, so it must not outlive this call.
void ClassificationSequenceParserConfig::setIgnoredIndexes(const std::vector<int>& indexes) {
    detail::setChecked(
        *this, [&indexes](ClassificationSequenceParserConfig& config) { config.ignoredIndexes = indexes; }, "Ignored indexes must be nonnegative.");
}

bool ClassificationSequenceParserConfig::getRemoveDuplicates() const {
    return removeDuplicates;
}

void ClassificationSequenceParserConfig::setRemoveDuplicates(bool value) {
    removeDuplicates = value;
}

bool ClassificationSequenceParserConfig::getConcatenateClasses() const {
    return concatenateClasses;
}

void ClassificationSequenceParserConfig::setConcatenateClasses(bool value) {
    concatenateClasses = value;
}

}  // namespace beta
}  // namespace zel
