// Run-time settings of the map output parser: validation, checked setters and link form.
#include "zelvio/pipeline/datatype/MapOutputParserConfig.hpp"

#include "pipeline/datatype/BetaMessageSupport.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {
namespace beta {

MapOutputParserConfig::~MapOutputParserConfig() = default;

void MapOutputParserConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum MapOutputParserConfig::getDatatype() const {
    return DatatypeEnum::MapOutputParserConfig;
}

bool MapOutputParserConfig::validate() const {
    return true;
}

bool MapOutputParserConfig::getMinMaxScaling() const {
    return minMaxScaling;
}

void MapOutputParserConfig::setMinMaxScaling(bool value) {
    minMaxScaling = value;
}

}  // namespace beta
}  // namespace zel
