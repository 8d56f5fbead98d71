// The RegressionParser node: the tensor name, set by hand or from a head.
#include "zelvio/beta/node/RegressionParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/FamilyEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

// Instantiates the shared parser template for the regression engine and adds what is particular to
// this node: one output tensor name, kept in the properties. A head sets that name through the
// same setter a caller uses by hand, so whichever comes last wins.
template class BetaParser<node::RegressionParser, RegressionParserProperties, engine::RegressionEngine>;

namespace node {

RegressionParser::RegressionParser() : RegressionParser(std::make_unique<RegressionParserProperties>()) {}
RegressionParser::RegressionParser(std::unique_ptr<RegressionParserProperties> props) : BetaParser(std::move(props)) {}
RegressionParser::~RegressionParser() = default;

// The name is written last, so an exception from either helper leaves the earlier name in place.
void RegressionParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Only one output layer supported for RegressionParser, got {} layers."));
}

void RegressionParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string RegressionParser::getOutputLayerName() const {
    return properties.outputLayerName;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
