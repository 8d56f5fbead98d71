// Turns a one-value-per-pixel network output into a two-dimensional float map.
#pragma once

#include <string>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/MapOutputParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
// A declaration is enough here because this header only names the engine as a template argument.
struct MapOutputEngine;
}
namespace node {

// The last template argument names the same message type that inputConfig accepts, so change the
// two together.
class MapOutputParser : public BetaConfigParser<MapOutputParser, MapOutputParserProperties, engine::MapOutputEngine, MapOutputParserConfig> {
   public:
    static constexpr const char* NAME = "MapOutputParser";
    static constexpr const char* HEAD_ARTICLE = "a";

    MapOutputParser();
    // Takes ownership of the properties: the caller has to move the pointer in.
    explicit MapOutputParser(std::unique_ptr<MapOutputParserProperties> props);
    ~MapOutputParser() override;

    Input inputConfig{*this, {"inputConfig", "", false, 4, {{DatatypeEnum::MapOutputParserConfig, false}}, false}};
    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    Output out{*this, {"out", "", {{DatatypeEnum::Map2D, false}}}};

    using BetaParser::setConfig;
    // Without the using-declaration above, this overload would hide the setConfig overloads
    // inherited from the base.
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    // Returns by value, so editing the result does not rename the layer.
    std::string getOutputLayerName() const;
    void setMinMaxScaling(bool minMaxScaling);
    bool getMinMaxScaling() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
