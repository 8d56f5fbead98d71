// Run-time settings of the stereo XFeat feature parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/XFeatStereoParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

// Carries a keypoint limit like the single-camera configuration but under a tag of its own, so the
// two are not interchangeable once serialized. Changes go through detail::setChecked().
XFeatStereoParserConfig::~XFeatStereoParserConfig() = default;

void XFeatStereoParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum XFeatStereoParserConfig::getDatatype() const {
    return DatatypeEnum::XFeatStereoParserConfig;
}

// The limit has no upper bound here; 1 passes, 0 and -1 do not.
bool XFeatStereoParserConfig::validate() const {
    return maxKeypoints > 0;
}

int XFeatStereoParserConfig::getMaxKeypoints() const {
    return maxKeypoints;
}

void XFeatStereoParserConfig::setMaxKeypoints(int value) {
    detail::setChecked(*this, [value](XFeatStereoParserConfig& config) { config.maxKeypoints = value; }, "Maximum keypoints must be positive.");
}

}  // namespace beta
}  // namespace zel
