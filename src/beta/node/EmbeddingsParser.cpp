// The EmbeddingsParser node: head configuration; its loop forwards tensor messages.
#include "zelvio/beta/node/EmbeddingsParser.hpp"

#include "beta/BetaParserImpl.hpp"
#include "beta/engine/ParserEngines.hpp"
#include "beta/node/HeadReading.hpp"

namespace zel {
namespace beta {

template class BetaParser<node::EmbeddingsParser, EmbeddingsParserProperties, engine::EmbeddingsEngine>;

namespace node {

EmbeddingsParser::EmbeddingsParser() : EmbeddingsParser(std::make_unique<EmbeddingsParserProperties>()) {}
EmbeddingsParser::EmbeddingsParser(std::unique_ptr<EmbeddingsParserProperties> props) : BetaParser(std::move(props)) {}
EmbeddingsParser::~EmbeddingsParser() = default;

void EmbeddingsParser::setConfig(const nn_archive::v1::Head& head) {
    detail::checkHeadParser(head, NAME, HEAD_ARTICLE);
    setOutputLayerName(detail::singleOutput(head, "Embeddings head should have only one output layer, got {} layers."));
}

void EmbeddingsParser::setOutputLayerName(const std::string& name) {
    properties.outputLayerName = name;
}
std::string EmbeddingsParser::getOutputLayerName() const {
    return properties.outputLayerName;
}

}  // namespace node
}  // namespace beta
}  // namespace zel
