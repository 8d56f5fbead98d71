// Object tracker configuration: the removal list and its link form.
#include "zelvio/pipeline/datatype/ObjectTrackerConfig.hpp"

#include "zelvio/utility/Serialization.hpp"

namespace zel {

ObjectTrackerConfig::~ObjectTrackerConfig() = default;

void ObjectTrackerConfig::serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const {
    metadata = utility::serializeNop(*this);
    datatype = getDatatype();
}

DatatypeEnum ObjectTrackerConfig::getDatatype() const {
    return DatatypeEnum::ObjectTrackerConfig;
}

ObjectTrackerConfig& ObjectTrackerConfig::forceRemoveID(int id) {
    trackletIdsToRemove.push_back(id);
    return *this;
}

ObjectTrackerConfig& ObjectTrackerConfig::forceRemoveIDs(std::vector<int> ids) {
    trackletIdsToRemove.insert(trackletIdsToRemove.end(), ids.begin(), ids.end());
    return *this;
}

}  // namespace zel
