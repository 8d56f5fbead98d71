// Configuration of the Align node: link form and JSON form.
#include "zelvio/pipeline/datatype/AlignConfig.hpp"

#include <nlohmann/json.hpp>

#include "zelvio/utility/Serialization.hpp"

namespace zel {

AlignConfig::~AlignConfig() = default;

void AlignConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum AlignConfig::getDatatype() const {
    return DatatypeEnum::AlignConfig;
}

void to_json(nlohmann::json& j, const AlignConfig& config) {
    j = nlohmann::json{{"staticDepthPlane", config.staticDepthPlane}};
}

}  // namespace zel
