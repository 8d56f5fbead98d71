// Run-time settings of the single-camera XFeat feature parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/XFeatMonoParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Limits how many keypoints are kept to a positive number and writes that limit out with its type
// tag. The setter hands its change to detail::setChecked(), with a message that states the rule in
// validate().
XFeatMonoParserConfig::~XFeatMonoParserConfig() = default;

void XFeatMonoParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum XFeatMonoParserConfig::getDatatype() const {
    return DatatypeEnum::XFeatMonoParserConfig;
}

// Zero fails along with negative numbers, so 1 is the smallest valid limit.
bool XFeatMonoParserConfig::validate() const {
    return maxKeypoints > 0;
}

int XFeatMonoParserConfig::getMaxKeypoints() const {
    return maxKeypoints;
}

void XFeatMonoParserConfig::setMaxKeypoints(int value) {
    detail::setChecked(*this, [value](XFeatMonoParserConfig& config) { config.maxKeypoints = value; }, "Maximum keypoints must be positive.");
}

}  // namespace beta
}  // namespace zel
