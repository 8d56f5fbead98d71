// The root of every message: owns the payload memory and answers the message's tag.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"
#include "zelvio/utility/Memory.hpp"

namespace zel {

class ADatatype {
   public:
    /// Every message starts with a private, empty in-memory payload.
    ADatatype();
    virtual ~ADatatype();

    /// Writes the metadata bytes and the tag; this root writes no metadata and keeps `metadata` as it is.
    virtual void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const;
    virtual DatatypeEnum getDatatype() const;

    /// The payload memory, shared with whoever else holds it.
    std::shared_ptr<Memory> data;
};

}  // namespace zel
