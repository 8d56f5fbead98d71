// A dense map of 32-bit float values that travels as the message's payload, row after row.
#pragma once

#include <cstddef>
#include <vector>

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/Transformable.hpp"
#include "zelvio/utility/span.hpp"

namespace zel {
namespace beta {

class Map2D : public Buffer, public TransformableCRTP<Map2D> {
   public:
    Map2D() = default;
    /// Default construction, then setMap.
    Map2D(const std::vector<float>& map, std::size_t width, std::size_t height);
    ~Map2D() override;

    /// Stores `width` x `height` values; throws std::runtime_error "Map2D: map size does not match
    /// width*height" (and keeps the old map) when the count differs. Payload memory that another
    /// message also holds is left to it: the map then gets fresh memory of its own.
    void setMap(span<const float> map, std::size_t width, std::size_t height);
    void setMap(const std::vector<float>& map, std::size_t width, std::size_t height);
    /// A copy of every whole float of the payload; the size fields are not consulted.
    std::vector<float> getMap() const;
    std::size_t getWidth() const;
    std::size_t getHeight() const;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// A BGR888i frame of the values through the plasma colour table. Throws std::runtime_error when
    /// the payload holds fewer values than width x height promise (a packet whose metadata and data
    /// disagree) or when the size does not fit an image frame.
    VisualizationMessage getVisualizationMessage() const override;
    /// The values are not resampled: only the transformation changes.
    void transformToInternal(const ImgTransformation& target) override;

   private:
    std::size_t width = 0;
    std::size_t height = 0;

    NOP_STRUCTURE(Map2D, sequenceNum, ts, tsDevice, tsSystem, transformation, width, height);
};

}  // namespace beta
}  // namespace zel
