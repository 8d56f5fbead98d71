// Configuration of the ImageAlign node: link form and JSON form.
#include "zelvio/pipeline/datatype/ImageAlignConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

// Encodes the align settings as link bytes with a datatype tag, and separately as JSON. The JSON
// form carries the single key staticDepthPlane, so another field would have to be added to
// to_json() by hand.
ImageAlignConfig::~ImageAlignConfig() = default;

void ImageAlignConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ImageAlignConfig::getDatatype() const {
    return DatatypeEnum::ImageAlignConfig;
}

void to_json(nlohmann::json& j, const ImageAlignConfig& config) {
    j = nlohmann::json{{"staticDepthPlane", config.staticDepthPlane}};
}

}  // namespace zel
