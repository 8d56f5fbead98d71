// A 2D map image with the world position of its origin.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace zel {

class MapData : public Buffer {
   public:
    MapData() = default;
    ~MapData() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;

    /// The map's pixels stay in this frame's payload; only its metadata travels with the map.
    ImgFrame map;
    float minX = 0.0f;
    float minY = 0.0f;

    NOP_STRUCTURE(MapData, ts, tsDevice, tsSystem, sequenceNum, map, minX, minY);
};

}  // namespace zel
