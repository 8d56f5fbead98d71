// Several messages carried as one, each under its own name, in byte-wise name order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/detail/NilMessageEncoding.hpp"
#include "zelvio/properties/SyncProperties.hpp"

namespace zel {

class MessageGroup : public Buffer {
   public:
    using Members = std::map<std::string, std::shared_ptr<ADatatype>>;

    MessageGroup() = default;
    ~MessageGroup() override;

    /// The member stored under `name`; throws std::out_of_range ("map::at") and never inserts.
    std::shared_ptr<ADatatype> operator[](const std::string& name);
    /// Inserts the member, or replaces the message of an existing entry of that name.
    void add(const std::string& name, std::shared_ptr<ADatatype> message);

    Members::iterator begin();
    Members::iterator end();

    std::size_t getNumMessages() const;
    std::vector<std::string> getMessageNames() const;
    /// Spread (max - min) of the members' timestamps on the clock `timestampSource` selects; members
    /// that are null, not Buffers or lack that timestamp are skipped; 0 when none contributes.
    std::int64_t getIntervalNs() const;
    bool isSynced(std::int64_t thresholdNs) const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    Members group;
    SyncProperties::TimestampSource timestampSource = SyncProperties::TimestampSource::DEVICE;

    // Members travel as packets of their own after the group's packet: the map holds only names here.
    NOP_STRUCTURE(MessageGroup, group, ts, tsDevice, tsSystem, sequenceNum);
};

}  // namespace zel
