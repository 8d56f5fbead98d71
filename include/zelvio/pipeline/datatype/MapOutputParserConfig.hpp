// Run-time settings of the map output parser.
#pragma once

#include "zelvio/pipeline/datatype/Buffer.hpp"

namespace zel {
namespace beta {

class MapOutputParserConfig : public Buffer {
   public:
    MapOutputParserConfig() = default;
    ~MapOutputParserConfig() override;

    void serialize(std::vector<std::uint8_t>& metadata, DatatypeEnum& datatype) const override;
    DatatypeEnum getDatatype() const override;
    /// Whether every field holds a value the parser can use.
    bool validate() const;

    /// Whether the map is scaled to 0 ... 1 by its minimum and maximum.
    bool getMinMaxScaling() const;
    void setMinMaxScaling(bool value);

   private:
    bool minMaxScaling = false;

    NOP_STRUCTURE(MapOutputParserConfig, minMaxScaling);
};

}  // namespace beta
}  // namespace zel
