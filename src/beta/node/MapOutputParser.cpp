// The MapOutputParser node: settings and head configuration.
#include "zelvio/beta/node/MapOutputParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Takes the output layer name and the min-max scaling switch from an archive head or from direct
// calls. The name is kept in properties, the switch in currentConfig.
template class BetaParser<node::MapOutputParser, MapOutputParserProperties, engine::MapOutputEngine>;

namespace node {

MapOutputParser::MapOutputParser() : MapOutputParser(std::make_unique<MapOutputParserProperties>()) {}
MapOutputParser::MapOutputParser(std::unique_ptr<MapOutputParserProperties> props) : BetaConfigParser(std::move(props)) {}
MapOutputParser::~MapOutputParser() = default;

// The family check comes first, so a head refused there changes no setting.
void MapOutputParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "MapOutputParser expects exactly 1 output layer, got {} layers."));
    // Presence decides, not the value: false in the metadata switches scaling off, while a missing
    // or null key leaves it as it was.
    if(const auto scaling = detail::metadataBool(head, "min_max_scaling", "min_max_scaling must be a boolean.")) setMinMaxScaling(*scaling);
}

void MapOutputParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string MapOutputParser::getOutputLayerName() const {
    return properties.outputLayerName;
}
void MapOutputParser::setMinMaxScaling(bool minMaxScaling) {
    currentConfig->setMinMaxScaling(minMaxScaling);
}
bool MapOutputParser::getMinMaxScaling() const {
    return currentConfig->getMinMaxScaling();
}

}  // namespace node
}  // namespace beta
}  // namespace zel
