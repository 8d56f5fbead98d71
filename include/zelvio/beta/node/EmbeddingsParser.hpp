// Wires an embedding network like every other model family: forwards its tensor messages unchanged.
#pragma once

#include <string>

#include "zelvio/beta/BetaNode.hpp"
#include "zelvio/beta/properties/EmbeddingsParserProperties.hpp"

namespace zel {
namespace beta {
namespace engine {
struct EmbeddingsEngine;
}
namespace node {

class EmbeddingsParser : public BetaParser<EmbeddingsParser, EmbeddingsParserProperties, engine::EmbeddingsEngine> {
   public:
    static constexpr const char* NAME = "EmbeddingsParser";
    static constexpr const char* HEAD_ARTICLE = "an";

    EmbeddingsParser();
    explicit EmbeddingsParser(std::unique_ptr<EmbeddingsParserProperties> props);
    ~EmbeddingsParser() override;

    Input input{*this, {"input", "", true, 3, {{DatatypeEnum::NNData, true}}, false}};
    /// The very tensor messages that arrived.
    Output out{*this, {"out", "", {{DatatypeEnum::NNData, false}}}};

    using BetaParser::setConfig;
    void setConfig(const nn_archive::v1::Head& head);

    void setOutputLayerName(const std::string& name);
    std::string getOutputLayerName() const;
};

}  // namespace node
}  // namespace beta
}  // namespace zel
