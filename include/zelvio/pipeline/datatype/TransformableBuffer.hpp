// A generic transformable message for kinds written outside the library.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"

namespace zel {

class TransformableBuffer : public Buffer, public Transformable {
   public:
    TransformableBuffer() = default;
    ~TransformableBuffer() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Re-mapping is the subclass's: this generic form leaves the message as it is.
    void transformToInternal(const ImgTransformation& target) override;
    /// Always throws: a subclass must return a transformed instance of itself.
    virtual std::shared_ptr<TransformableBuffer> transformTo(const ImgTransformation& target) const;

    NOP_STRUCTURE(TransformableBuffer, sequenceNum, ts, tsDevice, tsSystem, transformation);
};

}  // namespace zel
