// The root of every message: owns the payload memory and answers the message's tag.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zelvio/pipeline/datatype/DatatypeEnum.hpp"
#include "zelvio/utility/Memory.hpp"

namespace zel {

class ADatatype {
   public:
    /// Every message starts with a private, empty in-memory payload.
    ADatatype();
    // Inline, as Buffer's and PipelineEvent's are: freeing a trace event, which a node does for
    // each it sends into a full intake, is then one destructor with no calls down the chain.
    virtual ~ADatatype() = default;

    /// Writes the metadata bytes and the tag; this root writes no metadata and keeps `metadata` as it is.
    virtual void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const;
    virtual DatatypeEnum getDatatype() const;

    /// The payload memory, shared with whoever else holds it.
    std::shared_ptr<Memory> data;

   protected:
    /// Starts with `payload` instead of a private one: for messages made many times a second that
    /// share one payload, which would otherwise allocate one each only to drop it.
    explicit ADatatype(std::shared_ptr<Memory> payload) noexcept : data(std::move(payload)) {}
};

}  // namespace zel
