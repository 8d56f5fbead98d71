// Run-time command of the object tracker: tracklets to remove at once.
#pragma once

#include <cstdint>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/utility/Serialization.hpp"

namespace zel {

class ObjectTrackerConfig : public Buffer {
   public:
    ObjectTrackerConfig() = default;
    ~ObjectTrackerConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// Appends; repeats are kept and ids are not checked.
    ObjectTrackerConfig& forceRemoveID(int id);
    ObjectTrackerConfig& forceRemoveIDs(std::vector<int> ids);

    std::vector<std::int32_t> trackletIdsToRemove;

    NOP_STRUCTURE(ObjectTrackerConfig, sequenceNum, ts, tsDevice, tsSystem, trackletIdsToRemove);
};

}  // namespace zel
